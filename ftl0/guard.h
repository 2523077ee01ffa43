// SPDX-License-Identifier: MIT
// The progress guard of the upload engine: within one run no file is asked
// for without end. A file is set aside for the rest of the run (one line on
// the screen and in the log) when it cannot be opened, read or renamed, or
// when it would be asked for a third time after the server refused it, or
// NAKed its data, with one code (a refusal with another code starts the
// count again). The engine's searches pass over the files set aside, so the
// run goes on with the others and ends as usual. A file the server has
// judged is renamed (.UL, .XUL) and so never found again; only when that
// rename fails is it set aside.
#pragma once

#include <string>

namespace qorval {

void guard_reset();
bool is_set_aside(const std::string& name);
void set_aside(const std::string& name, const std::string& why);
// The server refused `name` (or NAKed its data) with `code`.
void refused(const std::string& name, int code);
// Whether `name` may be asked for now; counts the request. False (and the
// file set aside) when the server has refused it and it was asked for twice
// since.
bool may_request(const std::string& name);

}  // namespace qorval
