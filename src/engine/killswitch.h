#pragma once
// What the client keeps of the kill switch: a note, written before a run with
// the kill switch starts and removed when the run ends in order. A note that
// is still there means the block may still hold (the client or the core was
// killed); the block lives in the kernel, so a note from an earlier boot means
// nothing any more.

#include <string>

#include "utils/context.h"
#include "utils/error.h"

namespace engine {

// "<state folder>/kill-switch".
std::string blockNotePath();
void NoteBlock();
void ClearBlockNote();
// A note of this boot: traffic is blocked until the user lifts it or connects.
bool BlockLeftBehind();

// Lifts the block (the core's `unblock`, elevated like a TUN start when we
// are not root) and removes the note.
utils::Status Unblock(const utils::Context& ctx, bool elevate);

}  // namespace engine
