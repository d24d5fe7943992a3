#pragma once
// The figures a subscription's badges show.

#include <QComboBox>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/api.h"

namespace gui {

// The text is "نامحدود" or the current language's word for unlimited.
bool isServerUnlimited(const QString& text);
// Quota minus usage in GiB; 0 when nothing is left.
double RemainingGiB(int64_t total, int64_t usage);

struct BadgeTexts {
    QString remainingTime;
    QString remainingTraffic;
    // Nothing left of a limited quota: the badge asks for a renewal.
    bool timeEnded = false;
    bool trafficEnded = false;
};
BadgeTexts badgeTexts(const api::InboundItem& item);

// The text without the controls that reorder text around them (embeddings,
// overrides, isolates, marks): a remark cannot make "Germany.exe.jpg" read
// as something else.
QString withoutBidiControls(QString text);

// The subscriptions the selector offers, in the backend's order, with their
// labels: items without a link are left out, and a remark met again gets
// " (2)", " (3)", ... so that each label picks exactly its own subscription.
std::vector<std::pair<QString, api::InboundItem>> subscriptionChoices(const std::vector<api::InboundItem>& items);

// What the selector offers, made off the UI thread from a reply: its labels
// in order and the subscription each picks. A long list is then handed over
// without copies or work on the UI thread.
struct Choices {
    QStringList labels;
    std::map<QString, api::InboundItem> items;
};
// Nothing for a reply that did not succeed.
std::shared_ptr<Choices> prepareChoices(const std::optional<api::InboundsResponse>& reply);

// Puts options into the selector in one step, nothing selected and no signal
// sent: item by item, a list of 50,000 holds the UI thread for a long while.
void fillSelector(QComboBox* sel, const QStringList& options);

}  // namespace gui
