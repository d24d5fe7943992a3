#include "session/session.h"

namespace session {

namespace detail {
utils::Error notFound() { return utils::Error::withDetail("token not found in credential store", ErrNotFound{}); }
}  // namespace detail

bool IsNotFound(const utils::Error& err) { return err.find<ErrNotFound>() != nullptr; }

}  // namespace session
