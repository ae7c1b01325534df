// The rule compiler ("add"). Placeholder until the compiler lands: refuses every rule.
#include "ipfw/ipfw_int.h"

void add(int ac, char** av) {
    ipfw_errx(EX_IPFW_USAGE, "add is not available");
}
