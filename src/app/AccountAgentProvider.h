#pragma once
// The signed-in account for the application delegate: the account agent
// behind the AccountAgentInfo interface. Install it with
//   delegate->setAccountAgent(new app::AccountAgentProvider(cloud::ZezaZodarAgent::currentAgent()));
// The name a client shows to a streamer is the account's e-mail address in
// both forms while the cloud offers no other display name.
//
// Main thread only.

#include "app/AppServices.h"
#include "cloud/ZezaZodarAgent.h"

namespace app {

class AccountAgentProvider : public AccountAgentInfo {
public:
    explicit AccountAgentProvider(cloud::ZezaZodarAgent& agent) : agent_(agent) {}

    QString RuxaDisplayName() const override { return agent_.username(); }
    QString QLBDisplayName() const override { return agent_.username(); }
    QString username() const override { return agent_.username(); }
    QString password() const override { return agent_.password(); }
    void setIsURLAutoConnect(bool on) override { agent_.isURLAutoConnect = on; }

private:
    cloud::ZezaZodarAgent& agent_;
};

} // namespace app
