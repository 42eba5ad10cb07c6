#pragma once
// The notifications the session layer (connections, command channel,
// connection manager) posts to other subsystems, each name and its userInfo
// keys declared once. Code and tests use these, never copies of the texts.
// What a connection tells its own session windows goes through
// SessionWindowDelegate instead; these stay broadcast because the receivers
// are not the layer right above.
//
// Names are matched letter for letter (two end in "Notificaion").

namespace session::notify {

// ---- Posted by the connection ------------------------------------------------------------

// The connection failed (no object). Observed by the connection manager,
// which retries or shows the message.
inline constexpr char ConnectionError[] = "ConnectionErrorNotification";
inline constexpr char kErrorCode[] = "errorCode";  // int: the mapped failure code
inline constexpr char kKey[] = "key";              // QString: the connection key

// Progress of an attempt (object: the connection).
// Observed by the computer list (later feature), which shows the step on the row.
inline constexpr char ConnectionEstablishState[] = "ConnectionEstablishStateNotification";
inline constexpr char kEstablishStep[] = "ConnectionEstablishStateStepDictKey";  // int

// The connection stops (object: the connection). Observed by the manager.
inline constexpr char RemoteSessionStopped[] = "RemoteSessionStoppedNotificaion";

// The user asked to remember a security code. Observed by the application,
// which stores it with the saved computer.
inline constexpr char SaveRecord[] = "SaveRecordNotification";
inline constexpr char kSaveRecord[] = "save_record";  // session::ConnectionRecord

// A session window is to close (no object, or the connection). Posted by the
// session window and by a connection whose prompt was refused; observed by
// the manager, which stops the connection and removes its entry.
inline constexpr char StreamWindowClose[] = "StreamWindowCloseNotification";
// kKey: the connection key
inline constexpr char kExitCode[] = "exitCode";      // int; absent counts as 3
inline constexpr char kUserClosed[] = "userClosed";  // bool: the user pressed close

// ---- Posted by the command channel (object: the connection) ---------------------------------

// The streamer reports a file transfer's status (the connection's
// fileTransferStatus holds it). Observed by the file transfer window (later feature).
inline constexpr char CommandChannelFileTransferStatus[] = "CommandChannelFileTransferStatus";
// The streamer cancelled a file transfer. Observed by the data channel,
// which drops the transfer.
inline constexpr char CommandChannelFileCancel[] = "CommandChannelFileCancel";
inline constexpr char kTimestamp[] = "Timestamp";  // uint

// ---- Posted by the data channel (object: the connection) ---------------------------------

// The streamer asks for the client's side of a transfer. Observed by the
// file browser (later feature).
inline constexpr char DataChannelServerRequest[] = "DataChannelServerRequest";
inline constexpr char kDataTimestamp[] = "timestamp";  // uint: the transfer ID

// Answers to the file browser's requests. Observed by the file browser (later feature).
inline constexpr char DataChannelGetFileInfoError[] = "DataChannelGetFileInfoError";
// Observed by the file browser (later feature).
inline constexpr char DataChannelGetFileInfoEmpty[] = "DataChannelGetFileInfoEmpty";
// Observed by the file browser (later feature).
inline constexpr char DataChannelFileOperationDone[] = "DataChannelFileOperationDone";
// Observed by the file browser (later feature).
inline constexpr char DataChannelPathChgError[] = "DataChannelPathChgError";
// Observed by the file browser (later feature).
inline constexpr char DataChannelPathChgDone[] = "DataChannelPathChgDone";
// A listing was parsed (or reported empty). Observed by the file browser (later feature).
inline constexpr char ParseEnd[] = "PARSEEND";
inline constexpr char kIsEmpty[] = "isEmpty";  // bool

// A download or a file operation failed. Observed by the file browser (later
// feature); the session window learns of downloads through SessionWindowDelegate.
inline constexpr char FileManagerDownloadError[] = "FileManagerDownloadError";

// Text the streamer sent. Observed by the chat window (later feature).
inline constexpr char ReceiveChatData[] = "ReceiveChatDataNotification";
inline constexpr char kChatString[] = "chatString";  // QString
// Command data (userInfo: the JSON object). Observed by the command session window (later feature).
inline constexpr char ReceiveCommandData[] = "ReceiveCommandDataNotification";
// Command-prompt output. Observed by the command-prompt window (later feature).
inline constexpr char ReceiveCmptData[] = "ReceiveCmptDataNotification";
inline constexpr char kContent[] = "content";  // QString

// ---- Posted by the connection manager -------------------------------------------------------

// A failure before any connection exists (no object). Posted and observed by the manager.
inline constexpr char PreConnectionError[] = "PreConnectionErrorNotification";
// kErrorCode, kKey
inline constexpr char kMessage[] = "message";  // QString, optional

// A session is being added. Observed by the main window's list refresh,
// which comes with the computer list (later feature).
inline constexpr char RefreshListPause[] = "RefreshListPauseNotification";

// A record's connected state changed (object: the record).
// Observed by the computer list (later feature), which redraws the row.
inline constexpr char UpdateRecordStatus[] = "UpdateRecordStatusNotification";

// The last connection was removed (no object).
// Observed by the menu bar of the main window, which comes with the computer list (later feature).
inline constexpr char MenuItemStreamOffState[] = "MenuItemStreamOffStateNotification";

} // namespace session::notify
