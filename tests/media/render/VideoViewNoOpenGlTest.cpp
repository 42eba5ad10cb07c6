// A display without OpenGL: the view tells the window before anything is
// shown, so the window can put a message where the picture would be.
#include "media/render/veskVideoGenView.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Before main() creates the application: the X platform without GLX or EGL.
const bool kNoOpenGl = [] {
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    return true;
}();

TEST(VideoViewNoOpenGl, IsReportedWithAReason) {
    ASSERT_TRUE(kNoOpenGl);
    QString reason;
    EXPECT_FALSE(media::veskVideoGenView::isOpenGLAvailable(&reason));
    EXPECT_FALSE(reason.isEmpty());
}

} // namespace
