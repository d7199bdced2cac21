// The playlist tab against the real Merrowdeck service: the volume set on the slider comes
// back unchanged for every slider value, and mute is echoed too.
#include <gtest/gtest.h>

#include <QSlider>
#include <QToolButton>
#include <cmath>

#include "FormPeer.h"
#include "tabs/PlaylistForm.h"

namespace {

// Hands the service's state pushes to the form, as the main window does.
class FormListener : public RecordingListener {
public:
    PlaylistForm* form = nullptr;
    int stateCount = 0;
    void OnSetState(const JSONObject& state) override {
        RecordingListener::OnSetState(state);
        ++stateCount;
        if (form) form->ShowState(state);
    }
};

TEST(PlaylistFormService, EveryVolumeAndMuteRoundTripThroughTheService) {
    FormTestApplication();
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    CControlClient client;
    FormListener listener;
    client.SetListener(&listener);
    ASSERT_TRUE(client.Connect("127.0.0.1", rig.Port()));
    auto pump = [&] {
        client.Poll();
        QApplication::processEvents();
    };
    ASSERT_TRUE(PollUntil(pump, [&] { return client.IsInitialised(); }));
    PlaylistForm form;
    listener.form = &form;
    form.SetClient(&client);
    form.show();
    ASSERT_TRUE(PollUntil(pump, [&] { return listener.stateCount > 0; })) << rig.Log();

    for (int v = 0; v <= 100; ++v) {
        int target = (v * 37 + 11) % 101;  // every value once, in an order where each one moves
        if (target == form.VolumeSlider()->value()) continue;
        form.VolumeSlider()->setValue(target);
        int before = listener.stateCount;
        // The echo that answers this send: the service's volume, read back into the slider.
        ASSERT_TRUE(PollUntil(pump,
                              [&] {
                                  return listener.stateCount > before && !listener.states.empty() &&
                                         std::lround(listener.states.back().Get("volume").AsDouble() * 100) == target;
                              }))
            << "volume " << target;
        EXPECT_EQ(form.VolumeSlider()->value(), target);
    }
    for (bool mute : {true, false}) {
        form.MuteButton()->click();
        ASSERT_TRUE(PollUntil(pump, [&] { return listener.states.back().Get("mute").AsBool() == mute; }));
        EXPECT_EQ(form.MuteButton()->isChecked(), mute);
    }
}

}  // namespace
