// SPDX-License-Identifier: MIT
#include "sim/agw_world.h"

namespace qorval::sim {

agw::ConnectError AgwWorld::dial(const std::string&, int, std::string& detail) {
    // The refusal lasts until refuse_connections() is called with ok; dials until then fail with
    // the same error and detail, and make no connection.
    if (refuse_ != agw::ConnectError::ok) {
        detail = refuse_detail_;
        return refuse_;
    }
    connect();
    detail.clear();
    return agw::ConnectError::ok;
}

void AgwWorld::refuse_connections(agw::ConnectError error, const std::string& detail) {
    refuse_ = error;
    refuse_detail_ = detail;
}

}  // namespace qorval::sim
