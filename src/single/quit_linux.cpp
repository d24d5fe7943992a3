/*
 * Supplies a watch that holds nothing: asking for one succeeds at once, and the callback is
 * dropped unused.
 */
#include "single/quit.h"

namespace single {

struct QuitWatch::State {};

QuitWatch::QuitWatch() = default;
QuitWatch::QuitWatch(QuitWatch&&) noexcept = default;
QuitWatch& QuitWatch::operator=(QuitWatch&&) noexcept = default;
QuitWatch::~QuitWatch() = default;

utils::Result<QuitWatch> WatchQuitRequest(std::function<void()>) { return QuitWatch(); }

}  // namespace single
