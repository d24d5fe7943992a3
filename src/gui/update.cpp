// The automatic update: a background check at start, the user's consent, and
// the download and install with a progress dialog.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/dialogs.h"
#include "gui/gui.h"
#include "utils/log.h"
#include "updater/updater.h"
#include "version/version.h"

namespace gui {
void CommonGUI::startAutoUpdateCheck() {
    Go([this] {
        std::optional<updater::ReleaseInfo> rel = updater::AutoUpdateCheck(appContext());
        if (!rel) return;
        postTo(window_, [this, rel = *rel] {
            QString body = QString::asprintf(Tr("update.dialog.body").toUtf8().constData(), rel.TagName.c_str());
            QPointer<MainWindow> alive = window_;
            openDialog(window_, DialogKind::Question, body, Tr("update.dialog.title"), [this, alive, rel](bool yes) {
                if (yes && alive) runAutoUpdate(rel);
            });
        });
    });
}

void CommonGUI::runAutoUpdate(const updater::ReleaseInfo& rel) {
    auto* progress = new QDialog(window_);
    progress->setWindowTitle(Tr("update.progress.title"));
    progress->setLayoutDirection(IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
    progress->setModal(true);
    auto* box = new QVBoxLayout(progress);
    box->addWidget(plainLabel(Tr("update.progress.body"), progress));
    auto* bar = new QProgressBar(progress);
    bar->setRange(0, 0);
    box->addWidget(bar);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->open();
    QPointer<QDialog> dlg(progress);
    Go([this, rel, dlg] {
        // The swap script waits for this process to end before it replaces the program.
        auto quit = [this] { postTo(window_, [this] { Quit(); }); };
        utils::Status st = updater::RunAutoUpdate(appContext(), rel, {}, quit);
        postTo(window_, [this, st, dlg] {
            if (dlg) dlg->close();
            if (st) return;
            TLOGF("[update] failed: %s", st.error().message().c_str());
            openDialog(window_, DialogKind::Error, Tr("update.error.prefix") + "\n\n" + Tr("update.error.body"));
        });
    });
}

void CommonGUI::showUpdateRestored() {
    auto from = updater::RestoredFrom();
    if (!from) return;
    TLOGF("[update] %s did not start: %s was put back", from->c_str(), std::string(version::Current).c_str());
    openDialog(window_, DialogKind::Warning,
               QString::asprintf(Tr("update.restored").toUtf8().constData(), from->c_str(),
                                 std::string(version::Current).c_str()));
}

}  // namespace gui
