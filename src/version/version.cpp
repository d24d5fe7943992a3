#include "version/version.h"

namespace version {

const std::string_view Current = "v1.1.0";
const std::string_view GitHubRepo = "Tunvora/APP";

}  // namespace version
