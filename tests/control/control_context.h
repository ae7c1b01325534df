// What the control tests' lines and sessions act on: a client table of the default settings,
// built as at start, on the default platform (the in-process simulated host). One for the whole
// run, as the daemon's is: a detached session may still be ending when its test is over.
#pragma once

#include <gtest/gtest.h>

#include "control/command.h"
#include "core/conf.h"
#include "registry/usertable.h"

namespace trelk {

inline const ControlContext& context() {
    static SettingsCell settings;
    static ClientTable table(settings);
    static const bool built = table.create_user_table(1) == 1;
    static const ControlContext ctx{table, settings};
    EXPECT_TRUE(built);
    return ctx;
}

}  // namespace trelk
