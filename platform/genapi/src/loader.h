// Description XML to node map.
#pragma once

#include "node_map.h"

#include <memory>
#include <string>

namespace GenApi::detail {

// Throws GenICam::RuntimeException with a clear text for a malformed or over-limit description.
std::unique_ptr<NodeMapImpl> buildNodeMap(const std::string& xml, const std::string& deviceName);

}  // namespace GenApi::detail
