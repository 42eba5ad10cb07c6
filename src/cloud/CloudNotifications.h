#pragma once
// The notification of the cloud API client and its payload keys, declared
// once. ZezaZodar posts one "caNotificationRequestResponse" per started
// request through platform::NotificationCenter; the notification's object is
// the posting client and its userInfo holds the result dictionary below.

namespace cloud::notifications {

inline constexpr const char* kRequestResponse = "caNotificationRequestResponse";

// Always present: client status, client error, HTTP status (or the network
// error code of a request that got no answer).
inline constexpr const char* kStatusCode = "caResponseStatusCode";
inline constexpr const char* kErrorCode = "caResponseErrorCode";
inline constexpr const char* kHttpCode = "caResponseHttpCode";
// Present after a body was received (empty when the body had none).
inline constexpr const char* kGroups = "caResponseGroups";
inline constexpr const char* kServers = "caResponseServers";
inline constexpr const char* kSharedServers = "caResponseSharedServers";
inline constexpr const char* kErrors = "caResponseErrors";  // also after a failed request
inline constexpr const char* kUserInfo = "caResponseUserInfo";
inline constexpr const char* kServerStatus = "caResponseServerStatus";
inline constexpr const char* kTeams = "caResponseTeams";
inline constexpr const char* kServiceInfo = "caResponseServiceInfo";
inline constexpr const char* kResultXML = "caResponseResultXML";

} // namespace cloud::notifications

// The streamer probe (ConnectionListAgent). The lists travel under kProbeList:
// a QList<cloud::ProbeTargetPtr> for the cloud list, a
// QList<session::ConnectionRecord> of new records for the UDP probe.
namespace cloud::notifications {

inline constexpr const char* kListRecordStatus = "ListRecordStatusNotification";
inline constexpr const char* kCloudProberUpdate = "CloudProberUpdateNotification";
inline constexpr const char* kCloudProberOver = "CloudProberOverNotification";
inline constexpr const char* kUpdateUDPListRecord = "updateUDPListRecordNotification";
// The notification's object is the ProbeTarget.
inline constexpr const char* kProbeBeforeConnectionFinished = "ProbeBeforeConnectionFinishedNotification";
inline constexpr const char* kProbeList = "list";

} // namespace cloud::notifications
