// SPDX-License-Identifier: MIT
#include "ftl0/guard.h"

#include <map>
#include <set>
#include <utility>

#include "console/console.h"
#include "core/log.h"
#include "core/text.h"

namespace qorval {

namespace {

// Requests that may follow a refusal before the file is set aside.
constexpr int requests_after_refusal = 2;

struct Refusal {
    int code = 0;
    int requests = 0;  // since the first refusal with `code`
};

// A name stays here until guard_reset empties the set, so a file set aside is passed over for the
// rest of the run.
std::set<std::string> aside;
std::map<std::string, Refusal> refusals;

}  // namespace

void guard_reset() {
    aside.clear();
    refusals.clear();
}

bool is_set_aside(const std::string& name) { return aside.count(name) != 0; }

void set_aside(const std::string& name, const std::string& why) {
    // insert reports false for a name already in the set, so repeated calls for one file print and
    // log only the first reason.
    if (!aside.insert(name).second) return;
    const std::string text = shown_value(name) + " set aside for this run: " + why;
    textcolor(12);
    cprintf("%s\r\n", text.c_str());
    textcolor(7);
    log_entry(text);
}

void refused(const std::string& name, int code) {
    // try_emplace leaves an existing record alone: a repeat of the same code keeps its request
    // count, while another code starts again at 0.
    auto [it, fresh] = refusals.try_emplace(name, Refusal{code, 0});
    if (!fresh && it->second.code != code) it->second = Refusal{code, 0};
}

bool may_request(const std::string& name) {
    auto it = refusals.find(name);
    if (it == refusals.end()) return true;
    // With the limit at 2, the first two calls after a refusal raise the count to 1 and 2 and
    // return true; the third sets the file aside.
    if (it->second.requests < requests_after_refusal) {
        ++it->second.requests;
        return true;
    }
    set_aside(name, "the server refused it with code " + std::to_string(it->second.code) +
                        " again after " + std::to_string(requests_after_refusal) + " more tries");
    return false;
}

}  // namespace qorval
