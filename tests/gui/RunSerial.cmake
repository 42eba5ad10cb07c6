# Included by CTest after the discovered cases: the window cases share the X
# server's focus, pointer and keyboard layout with every other GUI test, so
# they run alone.
foreach(name
    ShowsTheStreamersBarsInFitOriginalAndRotatedViews TypedKeysArriveAsPhysicalKeyPackets
    ClicksArriveAtTheRemotePixelUnderThePointer MinimisedWindowWithholdsTokensAndRestoreResumes
    StreamerGoneShowsTheErrorAndKeepsTheWindowUsable ClosingEndsTheSessionAndEveryThread
    ViewModeAndSizeAreRememberedPerConnection PhysicalKeyCodesDoNotFollowTheLayout
    DragsAndTheWheelArriveAtTheRemotePointerPosition MenuChoicesSendTheStreamerItsSessionCommands
    IdleSessionWarnsThenDisconnects InputAndKeepMeAliveHoldOffTheIdleDisconnect StreamerNoticesReachTheWindow
    ReconnectionShowsItsScreenAndTheVideoComesBack PointerRestingAtAnEdgeScrollsAnOriginalSizePicture
    ClipboardTextFromTheRemoteSideReachesTheLocalClipboard)
  set_tests_properties(StreamWindowGui.${name} PROPERTIES RUN_SERIAL TRUE)
endforeach()
