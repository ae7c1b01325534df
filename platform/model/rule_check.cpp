// The kernel's check of a rule record handed to IP_FW_ADD, read through the rule view: every
// way a record can be wrong is the same refusal there.
#include "platform/model/kernel_model.h"
#include "platform/rule_view.h"

#include <cerrno>

namespace trelk {

int ipfw_check_rule(const uint8_t* rec, size_t size) {
    return rule_view_check(rule_view_decode({rec, size}), size) == RuleFault::none ? 0 : EINVAL;
}

}  // namespace trelk
