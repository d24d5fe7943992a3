// The subscription list: kept fresh from the backend, its badges, and logout.

#include "gui/subscriptions.h"

#include <QStringListModel>

#include <QComboBox>

#include "gui/gui.h"
#include "gui/latency.h"
#include "gui/tray.h"
#include "session/session.h"
#include "utils/log.h"

namespace gui {

// Compares the whole trimmed text, so a phrase that merely contains the word does not count. Tr
// answers for the language in use, which is why the Persian literal is tested as well.
bool isServerUnlimited(const QString& text) {
    QString t = text.trimmed();
    return t == QString::fromUtf8("نامحدود") || t == Tr("unlimited");
}

// Subtracts in bytes, then divides by 2^30: a total of 3221225472 with a usage of 1073741824 gives
// 2.0. Usage beyond the quota would come out negative and is cut to 0.
double RemainingGiB(int64_t total, int64_t usage) {
    double left = double(total - usage) / double(int64_t(1) << 30);
    return left > 0 ? left : 0;
}

BadgeTexts badgeTexts(const api::InboundItem& item) {
    BadgeTexts t;
    QString expire = QString::fromStdString(item.ExpireDate);
    if (isServerUnlimited(expire)) {
        t.remainingTime = Tr("unlimited");
    } else {
        bool ok = false;
        // Reads the number before the first space, so "12 days" gives 12. An empty text, a word or
        // a count of 0 or less is shown as 0 days and marks the time as ended.
        int days = expire.split(' ').value(0).toInt(&ok);
        t.remainingTime = FormatDays(ok && days > 0 ? days : 0);
        t.timeEnded = !(ok && days > 0);
    }
    // A total of 0 means no quota and is tested first, because RemainingGiB would answer 0 for it.
    t.remainingTraffic = item.TotalTraffic == 0 ? Tr("unlimited") : FormatGiB(RemainingGiB(item.TotalTraffic, item.TrafficUsage));
    t.trafficEnded = item.TotalTraffic != 0 && item.TrafficUsage >= item.TotalTraffic;
    return t;
}

QString withoutBidiControls(QString text) {
    text.removeIf([](QChar c) {
        char16_t u = c.unicode();
        return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F ||
               u == 0x061C;
    });
    return text;
}

void fillSelector(QComboBox* sel, const QStringList& options) {
    // Holds back the selector's signals until the function returns, so neither the model swap nor
    // the cleared index reaches a selection handler. The caller picks an entry afterwards, outside
    // this block.
    QSignalBlocker block(sel);
    // The selector deletes the model it owned.
    sel->setModel(new ChoiceModel(options, sel));
    if (!qobject_cast<LatencyDelegate*>(sel->itemDelegate())) sel->setItemDelegate(new LatencyDelegate(sel));
    sel->setCurrentIndex(-1);
}

std::vector<std::pair<QString, api::InboundItem>> subscriptionChoices(const std::vector<api::InboundItem>& items) {
    std::vector<std::pair<QString, api::InboundItem>> out;
    std::map<QString, int> seen;
    for (const auto& item : items) {
        if (item.Config.empty()) continue;
        // Cleaned before it is compared: two remarks that differ in invisible controls alone count
        // as the same and get distinct labels.
        QString remark = withoutBidiControls(QString::fromStdString(item.Remark));
        QString label = remark;
        // seen holds the remarks met and the labels handed out. With the remarks "A (2)", "A",
        // "A", the third starts at n = 2, finds "A (2)" taken and becomes "A (3)".
        for (int n = ++seen[remark]; n > 1 && seen.count(label); ++n) label = QString("%1 (%2)").arg(remark).arg(n);
        seen.emplace(label, 1);
        out.emplace_back(label, item);
    }
    return out;
}

std::shared_ptr<Choices> prepareChoices(const std::optional<api::InboundsResponse>& reply) {
    if (!reply || !reply->Success) return nullptr;
    auto out = std::make_shared<Choices>();
    for (auto& [label, item] : subscriptionChoices(reply->Data.Inbounds)) {
        out->labels << label;
        out->items.emplace(label, std::move(item));
    }
    return out;
}

void CommonGUI::stopAutoRefreshInbounds() {
    if (!state_.inboundsCancel) return;
    state_.inboundsCancel->cancel();
    state_.inboundsCancel.reset();
}

void CommonGUI::startAutoRefreshInbounds() {
    // Ends an earlier loop first, so two never run side by side. The immediate refresh is a task
    // of its own because the loop waits out its 360 seconds before it fetches.
    stopAutoRefreshInbounds();
    utils::Context ctx = appContext().withCancel();
    state_.inboundsCancel = ctx;
    Go([this, ctx] { refreshInboundsOnce(ctx); });
    Go([this, ctx] {
        // Ticks are handled one after another; the loop ends with its context.
        while (!ctx.waitFor(std::chrono::seconds(360))) refreshInboundsOnce(ctx);
    });
}

void CommonGUI::refreshInboundsOnce(const utils::Context& ctx) {
    TLOG("refreshing inbound list");
    std::string token;
    {
        // The token is the UI thread's; it is copied under the selection lock.
        std::lock_guard lock(selMu_);
        token = selection_.token;
    }
    if (!selection().ready || token.empty()) return;
    api::Client client = backend_;
    client.HTTP.timeout = std::chrono::seconds(10);
    auto reply = client.GetInbounds(ctx.withTimeout(std::chrono::seconds(10)), token);
    // A failed refresh leaves the list on screen as it was; the next tick tries again.
    if (!reply || !reply->Success) return;
    std::shared_ptr<Choices> fresh = prepareChoices(*reply);
    postTo(window_, [this, ctx, fresh] {
        if (ctx.done()) return;  // a logout came first
        if (!main_) return;
        QComboBox* sel = main_->configSelector();
        // Read before fillSelector clears the selection. The choice is restored by label, as its
        // position may differ in the new list.
        QString remembered = sel->currentText();
        std::map<QString, api::InboundItem> before = std::move(state_.inbounds);
        state_.inbounds = std::move(fresh->items);
        const QStringList& options = fresh->labels;
        fillSelector(sel, options);
        keepLatencies(before);
        // When the remembered label is gone, the first entry takes its place. With no entries the
        // index stays at -1 and nothing signals, so the handler is called by hand.
        if (!remembered.isEmpty() && state_.inbounds.count(remembered)) sel->setCurrentIndex(options.indexOf(remembered));
        else if (!options.isEmpty()) sel->setCurrentIndex(0);
        else onSubscriptionSelected("");
        publishSelection();
        SetSelectedInboundTrafficAndExpiry();
        applyInboundLabelsLanguage();
        retestLatencyIfChanged();
    });
}

void CommonGUI::onSubscriptionSelected(const QString& name) {
    // These steps also run for an empty or unknown name, which the refresh passes when no
    // subscription is left; the badges alone need a found item.
    publishSelection();
    applyLatencyState();
    if (tray_) tray_->updateTrayMenu();
    auto it = state_.inbounds.find(name);
    if (it == state_.inbounds.end() || it->second.Config.empty()) return;
    SetSelectedInboundTrafficAndExpiry();
    applyInboundLabelsLanguage();
}

void CommonGUI::SetSelectedInboundTrafficAndExpiry() {
    if (!main_) return;
    BadgeTexts t{FormatDays(0), FormatGiB(0)};
    if (QString name = main_->configSelector()->currentText(); !name.isEmpty()) {
        auto it = state_.inbounds.find(name);
        if (it != state_.inbounds.end()) t = badgeTexts(it->second);
    }
    main_->showBadges(t);
}

void CommonGUI::applyInboundLabelsLanguage() {
    if (!main_) return;
    QString name = main_->configSelector()->currentText();
    BadgeTexts t;
    if (!name.isEmpty()) {
        auto it = state_.inbounds.find(name);
        if (it != state_.inbounds.end()) t = badgeTexts(it->second);
    }
    main_->showBadges(t);
}

void CommonGUI::Logout() {
    DashboardState& m = state_;
    Go([this] { btnDisconnectOnTapped(); });
    stopResume();
    // Cancelled before the list is cleared: a refresh already posted to the UI thread then finds
    // its context done and cannot refill the selector.
    stopAutoRefreshInbounds();
    stopLatencyTest();
    setConnectButtonState(false);
    setAPIToken("");
    main_->showUserName("");
    // Emptied ahead of the selector, so a lookup set off by the index change finds nothing under
    // the old name.
    m.inbounds.clear();
    m.latencies.clear();
    QComboBox* sel = main_->configSelector();
    sel->setCurrentIndex(-1);
    sel->clear();
    sel->update();
    main_->showBadges({});
    applyLatencyState();
    if (tray_) tray_->updateTrayMenu();
    Go([] { (void)session::DeleteToken(); });
    fadeTo(login_, main_);
}

}  // namespace gui
