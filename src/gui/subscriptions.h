#pragma once
// The figures a subscription's badges show.

#include <QString>
#include <cstdint>

#include "api/api.h"

namespace gui {

// The text is "نامحدود" or the current language's word for unlimited.
bool isServerUnlimited(const QString& text);
// Quota minus usage in GiB; 0 when nothing is left.
double RemainingGiB(int64_t total, int64_t usage);

struct BadgeTexts {
    QString remainingTime;
    QString remainingTraffic;
};
BadgeTexts badgeTexts(const api::InboundItem& item);

}  // namespace gui
