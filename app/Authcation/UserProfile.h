#pragma once

// PLACEHOLDER until the account branch lands: the real profile editor replaces
// this file and UserProfile.cpp. Only the constructor's shape is relied on.
#include <QDialog>
#include <QString>

class UserProfile : public QDialog {
    Q_OBJECT
public:
    explicit UserProfile(const QString& user_id, QWidget* parent = nullptr);

    QString user_id;
};
