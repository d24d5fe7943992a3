#pragma once
// The running program's version and the repository its releases come from.

#include <string_view>

namespace version {

// Kept equal to the project version in the top CMakeLists (a test checks it).
extern const std::string_view Current;
// owner/name of the release repository; also the settings' default "release.repo".
extern const std::string_view GitHubRepo;

}  // namespace version
