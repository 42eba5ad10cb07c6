# Included by CTest after the discovered cases: the window cases share the X
# server's focus, pointer and keyboard with every other GUI test, so they run
# alone.
foreach(name
    ConnectionWiringTest.ALaunchUrlOpensOneWindowWithTheStreamersPicture
    ConnectionWiringTest.ClosingByTheToolbarEndsTheSessionTheProgramAndEveryThread
    ConnectionWiringTest.AClickOnDisconnectEndsTheSessionTheProgramAndEveryThread
    ConnectionWiringTest.AWindowManagerCloseEndsTheSessionTheProgramAndEveryThread
    ConnectionWiringTest.ALostStreamerIsReportedAndTheProgramEndsOnlyAfterTheAlert
    ConnectionWiringTest.AWrongSecurityCodeIsReportedAndEndsTheProgramAfterTheAlert
    ConnectionWiringTest.SleepClosesTheSessionAndItsWindow
    ConnectionWiringTest.TheSameUrlAgainBringsTheOpenWindowForward
    ConnectionWiringTest.QuittingDuringASessionEndsItAndEveryThread
    FielddeskOnScreen.TheUrlsSessionShowsTheRemotePictureAndClosingItsWindowEndsTheProgram
    FielddeskOnScreen.TerminatedDuringASessionItSaysGoodbyeToTheStreamerAndExitsCleanly)
  set_tests_properties("${name}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
