#pragma once
// The per-user runtime folder that the desktop programs share for their single-instance lock
// and their broadcast sockets.
#include <string>

// The product's subfolder of the user's runtime folder, created when missing, with a trailing
// "/". It is $XDG_RUNTIME_DIR/Merrowdeck when that variable names an absolute folder, else a
// per-user folder in the system's temporary folder ($TMPDIR or /tmp). The folder must be a real
// directory (not a link) owned by the caller and private to it (mode 0700, created so); a folder
// that fails these checks is refused. Returns "" on failure, with *error (when given) set to
// the errno-style reason.
std::string GetRuntimeDirectory(int* error = nullptr);
