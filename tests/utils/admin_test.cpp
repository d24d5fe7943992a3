#include "utils/admin.h"

#include <gtest/gtest.h>

TEST(Admin, PkexecKeepsSessionVariablesAndArguments) {
    std::map<std::string, std::string> env{{"DISPLAY", ":1"}, {"XAUTHORITY", "/home/u/.Xauthority"},
                                           {"HOME", "/home/u"}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
    auto args = utils::PkexecArgs("/opt/Tunvora/tunvora", {"-logs", "a b", ""}, env);
    std::vector<std::string> want{"/usr/bin/env",
                                  "DISPLAY=:1",
                                  "XAUTHORITY=/home/u/.Xauthority",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                  "/opt/Tunvora/tunvora",
                                  "-logs",
                                  "a b",
                                  ""};
    EXPECT_EQ(args, want);
}
