/*
 * Every action needs keepingAwake. Chime and lock also need their own setting, while away tracking
 * needs nothing more.
 */
#include "shared/policy/LidActionDecider.hpp"

namespace velantrix {

LidActionDecider::Decision LidActionDecider::decide(bool keepingAwake, bool lockOnLidClose,
                                                    bool soundOnLidClose) {
    return {keepingAwake && soundOnLidClose, keepingAwake && lockOnLidClose, keepingAwake};
}

}  // namespace velantrix
