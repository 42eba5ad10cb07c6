// The alerts as they appear on screen (Qt's offscreen platform).
#include "app/ErrorMessage.h"

#include "app/LocalizedStrings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <thread>

using app::ErrorMessage;
using app::LocalizedStrings;
using testsupport::waitUntil;

namespace {

// Visible message boxes among all application widgets, parented or top-level; boxes that are
// closed but not yet deleted are left out.
QList<QMessageBox*> openBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
    return boxes;
}

// Matches on displayed text and gives nullptr when no button has it; the tests that click the
// result need the button to be there.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) return b;
    return nullptr;
}

class ErrorMessageShow : public testing::Test {
protected:
    void TearDown() override {
        // Closes any alert a test left open, so the next test starts with openBoxes() empty;
        // processEvents lets the closes take effect.
        for (QMessageBox* box : openBoxes()) box->close();
        QApplication::processEvents();
    }
    // -99 means the callback has not run yet. Each callback holds its own shared_ptr copy, so a
    // late report still writes to a live int.
    std::shared_ptr<int> result = std::make_shared<int>(-99);
    ErrorMessage::DidEnd record() {
        return [r = result](int button) { *r = button; };
    }
};

TEST_F(ErrorMessageShow, TypeZeroIsWindowModalOnTheWindowWithTheAdditionalText) {
    QWidget window;
    window.show();
    // Code 2 at step 4 maps to index 4 (see the mapping table in ErrorMessageTest), which has the
    // default title and the another-session additional text.
    const QString title = ErrorMessage::showError(2, 4, &window, 0, record());
    EXPECT_EQ(title, "Cannot Connect");

    // A window-modal box is parented to the window, so findChildren finds it.
    const auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    QMessageBox* box = boxes.front();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), title);
    EXPECT_EQ(box->informativeText(), "Your computer is currently in another Quenlo session.");
    ASSERT_EQ(box->buttons().size(), 1);

    buttonTitled(box, LocalizedStrings::text("Button01"))->click();
    // The end is reported through the event loop, so the test polls for up to 5 s instead of
    // checking right after the click.
    EXPECT_TRUE(waitUntil([&] { return *result != -99; }, 5000));
    EXPECT_EQ(*result, ErrorMessage::kDefaultReturn);
}

TEST_F(ErrorMessageShow, TypeOneWithoutWindowIsApplicationModalWithTwoButtons) {
    // Without a step the number is the message index itself; index 23's title is the Esta32
    // string.
    const QString title = ErrorMessage::showErrorWithoutStep(23, nullptr, 1, record());
    EXPECT_EQ(title, LocalizedStrings::text("Esta32"));

    const auto boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 1);
    QMessageBox* box = boxes.front();
    // No window: the box is top-level and blocks the whole application.
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->text(), title);
    // Index 23 has an additional text, but a type-1 alert never shows one.
    EXPECT_TRUE(box->informativeText().isEmpty());
    ASSERT_EQ(box->buttons().size(), 2);
    ASSERT_NE(buttonTitled(box, LocalizedStrings::text("Button01")), nullptr);

    // Button02 is the alternate button, reported as kAlternateReturn.
    buttonTitled(box, LocalizedStrings::text("Button02"))->click();
    EXPECT_TRUE(waitUntil([&] { return *result != -99; }, 5000));
    EXPECT_EQ(*result, ErrorMessage::kAlternateReturn);
}

TEST_F(ErrorMessageShow, GivenMessageReplacesTheTitle) {
    QWidget window;
    window.show();
    // The given message replaces only the title; the informative text still comes from index 4.
    EXPECT_EQ(ErrorMessage::showErrorWithoutStep(4, &window, 0, record(), "Streamer busy"),
              "Streamer busy");
    const auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->text(), "Streamer busy");
    EXPECT_EQ(boxes.front()->informativeText(),
              "Your computer is currently in another Quenlo session.");
}

TEST_F(ErrorMessageShow, TypeThreeWithoutWindowShowsNothing) {
    // Code 9 at step 4 maps to index 26. Type 3 with no window returns the title, builds no box
    // and never calls back.
    EXPECT_EQ(ErrorMessage::showError(9, 4, nullptr, 3, record()),
              LocalizedStrings::text("Esta34"));
    QApplication::processEvents();
    EXPECT_TRUE(openBoxes().isEmpty());
    EXPECT_EQ(*result, -99);

    // With a window, type 3 does show, with the two buttons of the other types.
    QWidget window;
    window.show();
    ErrorMessage::showError(9, 4, &window, 3, record());
    const auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    // Type 3 gets the Button03 and Button04 pair, as type 2 does.
    EXPECT_NE(buttonTitled(boxes.front(), LocalizedStrings::text("Button03")), nullptr);
    EXPECT_NE(buttonTitled(boxes.front(), LocalizedStrings::text("Button04")), nullptr);
}

TEST_F(ErrorMessageShow, EscapeEndsWithTheAlternateButton) {
    QWidget window;
    window.show();
    ErrorMessage::showErrorWithoutStep(3, &window, 1, record());
    auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    // The escape button is the alternate one.
    boxes.front()->escapeButton()->click();
    EXPECT_TRUE(waitUntil([&] { return *result != -99; }, 5000));
    EXPECT_EQ(*result, ErrorMessage::kAlternateReturn);
}

// The caller removes its connection when the alert ends; that must happen even
// when the window under the alert is closed first.
TEST_F(ErrorMessageShow, WindowDestroyedWhileOpenStillReportsTheEnd) {
    // Allocated on the heap so it can be deleted while the alert is up; deleting it takes the
    // child box with it, and the callback must still run with kClosedReturn.
    auto* window = new QWidget;
    window->show();
    ErrorMessage::showErrorWithoutStep(4, window, 0, record());
    ASSERT_EQ(window->findChildren<QMessageBox*>().size(), 1);
    delete window;
    EXPECT_TRUE(waitUntil([&] { return *result != -99; }, 5000));
    EXPECT_EQ(*result, ErrorMessage::kClosedReturn);
}

TEST_F(ErrorMessageShow, ExactlyOneReportPerAlert) {
    auto count = std::make_shared<int>(0);
    QWidget window;
    window.show();
    // A counting callback, so a second report after the click or the deletion would show up.
    ErrorMessage::showErrorWithoutStep(4, &window, 0, [count](int) { ++*count; });
    QPointer<QMessageBox> box = window.findChildren<QMessageBox*>().value(0);
    ASSERT_TRUE(box);
    box->buttons().front()->click();
    // The QPointer goes null once the box is deleted; the extra processEvents lets any late second
    // report arrive before the count is checked.
    EXPECT_TRUE(waitUntil([&] { return box.isNull(); }, 5000)); // closed and deleted
    QApplication::processEvents();
    EXPECT_EQ(*count, 1);
}

TEST_F(ErrorMessageShow, CallFromAWorkerThreadShowsOnTheMainThread) {
    QString title;
    // Called off the GUI thread: the title is back by the time join returns, while the box is
    // built later on the main thread, hence the wait.
    std::thread worker([&] { title = ErrorMessage::showErrorWithoutStep(2, nullptr, 0, record()); });
    worker.join();
    EXPECT_EQ(title, "Cannot Connect");
    ASSERT_TRUE(waitUntil([] { return openBoxes().size() == 1; }, 5000));
    QMessageBox* box = openBoxes().front();
    // The box belongs to the application's main thread, not the worker's.
    EXPECT_EQ(box->thread(), QApplication::instance()->thread());
    box->buttons().front()->click();
    EXPECT_TRUE(waitUntil([&] { return *result != -99; }, 5000));
    EXPECT_EQ(*result, ErrorMessage::kDefaultReturn);
}

} // namespace
