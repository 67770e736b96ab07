#include "serial/PortErrors.h"

#include <gtest/gtest.h>

#include <string>

namespace firmcaster {

namespace {

// A device of owner root and group dialout, and a user op in the groups op and users.
platform::DeviceAccess Device(unsigned mode) {
  platform::DeviceAccess access;
  access.known = true;
  access.path = "/dev/ttyUSB0";
  access.owner = "root";
  access.group = "dialout";
  access.mode = mode;
  access.user = "op";
  access.user_groups = {"op", "users"};
  return access;
}

TEST(AccessAdviceTest, NamesTheDeviceAndTheUser) {
  EXPECT_EQ(AccessAdvice(Device(0660)),
            "/dev/ttyUSB0: owner root, group dialout, mode 0660; the user op is in the groups "
            "op, users; add the user to group dialout (usermod -a -G dialout op) and log in "
            "again");
  platform::DeviceAccess one = Device(0660);
  one.user_groups = {"op"};
  EXPECT_NE(AccessAdvice(one).find("; the user op is in the group op; "), std::string::npos);
}

TEST(AccessAdviceTest, AdvisesWhatWouldHelp) {
  const std::string elsewhere = "the mode allows it, so something else refuses it";
  const std::string join = "add the user to group dialout (usermod -a -G dialout op)";
  struct Case {
    unsigned mode;
    bool owner, in_group, listed;
    std::string advice;  // the start of the advice after the last "; "
  } cases[] = {
      // The group may read and write: joining it helps, or logging in again after joining.
      {0660, false, false, false, join},
      {0670, false, false, false, join},
      {0660, false, false, true, "the user was added to group dialout after logging in: log in again"},
      // The group may not (only read, only write, nothing): joining it would not help.
      {0600, false, false, false, "only its owner root may read and write it, not its group"},
      {0640, false, false, false, "only its owner root may read and write it, not its group"},
      {0620, false, false, false, "only its owner root may read and write it, not its group"},
      {0600, false, true, true, "only its owner root may read and write it, not its group"},
      // The mode would let the user in: something else refuses.
      {0660, false, true, true, elsewhere},
      {0606, false, false, false, elsewhere},
      {0600, true, false, false, elsewhere},
      // The owner is refused by the owner's own bits.
      {0060, true, true, false, "its mode does not let its owner read and write it: chmod u+rw /dev/ttyUSB0"},
      {0400, true, false, false, "its mode does not let its owner read and write it"},
  };
  for (const Case& c : cases) {
    platform::DeviceAccess access = Device(c.mode);
    access.user_is_owner = c.owner;
    access.user_in_group = c.in_group;
    access.group_lists_user = c.listed;
    const std::string text = AccessAdvice(access);
    const std::string advice = text.substr(text.rfind("; ") + 2);
    EXPECT_EQ(advice.rfind(c.advice, 0), 0u) << std::oct << c.mode << ": " << text;
    // "add the user to group" only where the group's bits grant access and the user lacks it.
    const bool joins = advice.find("add the user to group") != std::string::npos;
    EXPECT_EQ(joins, (c.mode & 060) == 060 && !c.owner && !c.in_group && !c.listed)
        << std::oct << c.mode << ": " << text;
  }
}

}  // namespace

}  // namespace firmcaster
