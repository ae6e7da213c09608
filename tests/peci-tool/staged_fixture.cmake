# Included by CTest after discovery: the tests of the installed command wait
# for the staging install (the fixture handed to discovery does not arrive).
set_tests_properties(
  PeciTool.EveryCommandSendsItsRecord
  PeciTool.CompletionCodesKeepTheirPublicMeaning
  PeciTool.LibraryFailuresExitOne
  PeciTool.UsageErrorsSayWhatIsWrongAndSendNothing
  PeciTool.RetrySetsTheRetryBitAndBacksOff
  PeciTool.RetryGivesUpAfter700Milliseconds
  PeciTool.NeedsOnlyLibsarnoAndLibc
  PROPERTIES FIXTURES_REQUIRED stage)
