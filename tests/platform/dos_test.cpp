/*
 * Checks both sides of the upper limit: GeneralFailure, 31, is critical, while SharingViolation,
 * 32 in DOS, is not.
 */
#include <gtest/gtest.h>

#include "platform/dos.h"

TEST(DosError, CriticalCodesAreNineteenToThirtyOne) {
  EXPECT_TRUE(platform::IsCritical(platform::DosError::WriteProtected));
  EXPECT_TRUE(platform::IsCritical(platform::DosError::GeneralFailure));
  EXPECT_FALSE(platform::IsCritical(platform::DosError::SharingViolation));
  EXPECT_FALSE(platform::IsCritical(platform::DosError::AccessDenied));
}
