#include "Authcation/UserProfile.h"

// PLACEHOLDER until the account branch lands (see UserProfile.h).
UserProfile::UserProfile(const QString& user_id_, QWidget* parent) : QDialog(parent), user_id(user_id_) {
    setObjectName("UserProfile");
    setWindowTitle("User Profile");
    setMinimumWidth(400);
}
