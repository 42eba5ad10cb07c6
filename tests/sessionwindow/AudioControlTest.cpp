// The session window's sound control: what the user sets reaches the
// session and is remembered per connection, and a window attached to
// another connection neither shows nor changes it.

#include "sessionwindow/AudioControl.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSlider>

using sessionwindow::AudioControl;
using sessionwindow::StreamWindowState;

namespace {

struct Applied {
    int volume = -1;
    bool muted = false;
    int calls = 0;
};

AudioControl::Apply recordInto(Applied* a) {
    return [a](int volume, bool muted) {
        a->volume = volume;
        a->muted = muted;
        ++a->calls;
    };
}

TEST(AudioControl, SettingsReachTheSessionAndAreRememberedPerConnection) {
    Applied first;
    {
        AudioControl control;
        control.attach(StreamWindowState("audio-a"), recordInto(&first));
        // Nothing remembered yet: full volume, not muted, applied on attach.
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(first.volume, 100);
        EXPECT_FALSE(first.muted);

        control.slider()->setValue(35);  // the user drags the slider
        EXPECT_EQ(first.volume, 35);
        control.muteBox()->click();      // and mutes
        EXPECT_TRUE(first.muted);
        EXPECT_EQ(first.volume, 35);
        EXPECT_EQ(control.text(), QString("Sound: off"));

        // Detached (the session ended), the control no longer reaches it.
        control.detach();
        const int calls = first.calls;
        control.slider()->setValue(80);
        EXPECT_EQ(first.calls, calls);
    }

    struct Case {
        const char* key;
        int volume;
        bool muted;
    } cases[] = {{"audio-a", 35, true}, {"audio-b", 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Applied again;
        AudioControl control;
        control.attach(StreamWindowState(c.key), recordInto(&again));
        EXPECT_EQ(again.calls, 1);
        EXPECT_EQ(again.volume, c.volume);
        EXPECT_EQ(again.muted, c.muted);
        EXPECT_EQ(control.volume(), c.volume);
        EXPECT_EQ(control.muted(), c.muted);
    }

    // Unmuting in a later window is remembered too.
    AudioControl control;
    Applied third;
    control.attach(StreamWindowState("audio-a"), recordInto(&third));
    control.setMuted(false);
    EXPECT_FALSE(third.muted);
    EXPECT_EQ(StreamWindowState("audio-a").value("AudioMute", -1), 0);
    EXPECT_EQ(StreamWindowState("audio-a").value("AudioVolume", -1), 35);
}

} // namespace
