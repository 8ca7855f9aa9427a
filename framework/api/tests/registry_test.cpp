// Links the registering library only: its camera must be there without this
// program naming anything of it.
#include <gtest/gtest.h>

#include "tof.h"
#include "tof_manager.h"

TEST(Registry, StaticallyRegisteredFactorySurvivesStaticLinking) {
    TofFramework::TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    ASSERT_TRUE(manager.getTof("QX77R4"));
    EXPECT_EQ(manager.getTofs().size(), 1u);
    EXPECT_EQ(manager.release(), 0);
}
