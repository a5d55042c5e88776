#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Core/Settings.h"
#include "Services/AssignmentRenewer.h"

// The signed-in user's place on the Orlune backend while the main window is
// open: renewed off the GUI thread, given back once (at close, or else when
// the window goes), and the signed-in session ends with it.
class BackendPlace {
public:
    // A renewal under way when the place is left is waited for this long, so
    // that the leave request does not overtake it and lose the place again.
    static constexpr std::chrono::milliseconds kRenewalDrain{1000};

    explicit BackendPlace(std::string user_id);
    BackendPlace(const BackendPlace&) = delete;
    BackendPlace& operator=(const BackendPlace&) = delete;

    // Renews the place from now on (replacing any earlier renewal); the first
    // request goes one period from now.
    void renew(AssignmentRenewer::Options options = {});
    // The first call stops renewing, sends the leave request and ends the
    // signed-in session; later calls do nothing.
    void leave();
    bool left() const { return left_; }

    // The renewal under way; null before renew().
    AssignmentRenewer* renewer() const { return renewer_.get(); }

    // Time-out of the leave request.
    long leave_timeout_ms = settings::timeout_ms::kBackend;

private:
    void send_leave_request();

    std::string user_id_;
    std::unique_ptr<AssignmentRenewer> renewer_;
    bool left_ = false;
};
