#pragma once

#include <functional>
#include <vector>

#include "shared/model/Assertion.hpp"

namespace velantrix {

// Supplies the assertions held now. The monitor passes a completion; the supplier calls it once,
// on the main loop, possibly later, with the current list (empty once the coordinator is gone).
using AssertionSource = std::function<void(std::function<void(std::vector<Assertion>)>)>;

}  // namespace velantrix
