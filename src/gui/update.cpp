// The automatic update: a background check at start, the user's consent, and
// the download and install with a progress dialog.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/dialogs.h"
#include "gui/theme.h"
#include "gui/gui.h"
#include "utils/log.h"
#include "updater/updater.h"
#include "version/version.h"

namespace gui {

QString updateFailureText(const utils::Error& e) {
    // With no default label, a compiler that warns about unhandled enumerators points here when a
    // new Failure is added; until it has its own case it gets the general text below.
    switch (updater::FailureOf(e)) {
    case updater::Failure::Download: return Tr("update.error.download");
    case updater::Failure::NotGenuine: return Tr("update.error.genuine");
    case updater::Failure::NoSpace: return Tr("update.error.space");
    case updater::Failure::NotInstallable: return Tr("update.error.installable");
    case updater::Failure::Other: break;
    }
    return Tr("update.error.body");
}

void CommonGUI::startAutoUpdateCheck() {
    // The check may block, so it runs as a background task and returns to the UI thread only when
    // there is a release to offer; otherwise the user sees nothing.
    Go([this] {
        std::optional<updater::ReleaseInfo> rel = updater::AutoUpdateCheck(appContext());
        if (!rel) return;
        postTo(window_, [this, rel = *rel] {
            QString body = QString::asprintf(Tr("update.dialog.body").toUtf8().constData(), rel.TagName.c_str());
            // The answer arrives through a callback, so the release is copied into it and the
            // window is watched through a QPointer.
            QPointer<MainWindow> alive = window_;
            openChoiceDialog(
                window_, DialogKind::Question, body, {Tr("update.install")},
                [this, alive, rel](int chosen) {
                    // Index 0 is the install button, the only entry in the list above; any other
                    // answer starts nothing.
                    if (chosen == 0 && alive) runAutoUpdate(rel);
                },
                Tr("update.later"), Tr("update.dialog.title"));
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
    // An empty range turns the bar into a busy indicator, since no percentage reaches this dialog.
    bar->setRange(0, 0);
    box->addWidget(bar);
    // Closing destroys the dialog, whoever closes it, so the task below holds a QPointer and tests
    // it before calling close().
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->open();
    QPointer<QDialog> dlg(progress);
    Go([this, rel, dlg] {
        // The swap script waits for this process to end before it replaces the program.
        auto quit = [this] { postTo(window_, [this] { Quit(); }); };
        utils::Status st = updater::RunAutoUpdate(appContext(), rel, {}, quit);
        postTo(window_, [this, st, dlg] {
            if (dlg) dlg->close();
            // On success only the dialog goes away; a failure logs the raw message and shows the
            // user a translated reason.
            if (st) return;
            TLOGF("[update] failed: %s", st.error().message().c_str());
            openDialog(window_, DialogKind::Error, Tr("update.error.prefix") + "\n\n" + updateFailureText(st.error()));
        });
    });
}

void CommonGUI::showNotice(const QString& text) {
    if (!window_) return;
    // The label is made once and reused: colours and font stay those of the first call, while
    // text, width and position are set anew each time.
    if (!notice_) {
        notice_ = new QLabel(window_);
        notice_->setObjectName("notice");
        notice_->setWordWrap(true);
        notice_->setAlignment(Qt::AlignCenter);
        notice_->setStyleSheet(QStringLiteral("QLabel#notice { background: %1; color: %2; border: 1px solid %3;"
                                              " border-radius: 8px; padding: 8px 12px; }")
                                   .arg(theme().color("menuBackground").name(), theme().color("foreground").name(),
                                        theme().color("primary").name()));
        notice_->setFont(theme().font(int(theme().size("text"))));
    }
    notice_->setText(text);
    notice_->setAccessibleName(text);
    notice_->setLayoutDirection(IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
    const int margin = 12, width = window_->width() - 2 * margin;
    notice_->setFixedWidth(width);
    // Without a height for this width the size hint serves instead. In a window of 400 by 600 the
    // label is 376 wide, and at 40 high it starts at y 512.
    const int h = notice_->heightForWidth(width);
    notice_->resize(width, h > 0 ? h : notice_->sizeHint().height());
    notice_->move(margin, window_->height() - notice_->height() - 48);
    notice_->show();
    notice_->raise();
    QPointer<QLabel> shown = notice_;
    const QString was = text;
    // Every call starts its own timer, which hides only the text it was started for: if B replaces
    // A after 5 seconds, A's timer finds B and leaves it.
    QTimer::singleShot(8000, notice_, [shown, was] {
        if (shown && shown->text() == was) shown->hide();
    });
}

void CommonGUI::showUpdated(const QString& version) {
    TLOGF("[update] running the update to %s", version.toUtf8().constData());
    // Quiet: a line on the screen for a while, nothing to answer.
    showNotice(QString::asprintf(Tr("update.done").toUtf8().constData(), version.toUtf8().constData()));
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
