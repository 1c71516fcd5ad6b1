// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog that asks for the user id and the registration code of a registered dictionary.
#pragma once

#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "engine/context.h"

class QLabel;
class QLineEdit;

namespace lexivert {

class CRegistrationDlg : public QDialog {
    Q_OBJECT

  public:
    // Shows the request's file name and, when set, its reason; the code starts as the
    // header's code and the user id as `userId`.
    explicit CRegistrationDlg(const RegistrationRequest& request, const QString& userId = {},
                              QWidget* parent = nullptr);

    // What the user confirmed with OK; nothing until then, and after 取消.
    std::optional<Registration> Answer() const { return m_answer; }

    QLineEdit* UserIdEdit() const { return m_pUserId; }
    QLineEdit* CodeEdit() const { return m_pCode; }
    QLabel* UserIdLabel() const { return m_pUserIdLabel; }
    QLabel* ReasonLabel() const { return m_pReason; }

    void accept() override;

  private:
    std::optional<Registration> m_answer;
    QLineEdit* m_pUserId;
    QLineEdit* m_pCode;
    QLabel* m_pUserIdLabel;
    QLabel* m_pReason;
};

// The kind of user id a header's RegisterBy names, as the dialog labels it ("电子邮件" for
// EMail, "设备ID" for DeviceID, else "用户名").
QString UserIdKind(const std::string& registerBy);

}  // namespace lexivert
