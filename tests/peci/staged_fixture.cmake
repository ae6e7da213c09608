# Included by CTest after the test programs are discovered: the discovered
# tests of the installed tree must wait for the staging install. (The
# properties that tolv_add_gtest hands to discovery arrive cut short at the
# first ';' of its ENVIRONMENT list, FIXTURES_REQUIRED included.)
set_tests_properties(
  SarnoInstall.LaysOutTheLibraryForUsers
  SarnoInstall.BuildsWithPkgConfig
  SarnoInstall.BuildsWithFindPackage
  PROPERTIES FIXTURES_REQUIRED stage)
