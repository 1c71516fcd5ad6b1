// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/registration_dlg.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_units.h"
#include "ui/utf8_text.h"

namespace lexivert {

// Asks for a user id and a registration code and turns the input into a Registration. The
// constructor fills the fields from the request, and UserIdKind picks the id field's label,
// falling back to the user name for an empty or unknown kind. Accepting stores the tidied input in
// m_answer before the dialog closes. Cancelling goes through reject and leaves m_answer unset,
// which differs from an answer with empty fields.
QString UserIdKind(const std::string& registerBy) {
    const QString kind = FromUtf8(registerBy).trimmed();
    if (kind.compare(QStringLiteral("EMail"), Qt::CaseInsensitive) == 0 ||
        kind.compare(QStringLiteral("E-Mail"), Qt::CaseInsensitive) == 0)
        return QTr("电子邮件");
    if (kind.compare(QStringLiteral("DeviceID"), Qt::CaseInsensitive) == 0)
        return QTr("设备ID");
    return QTr("用户名");
}

CRegistrationDlg::CRegistrationDlg(const RegistrationRequest& request, const QString& userId,
                                   QWidget* parent)
    : QDialog(parent, kDialogFlags) {
    const DialogUnits du = SetUpDialog(*this, QTr("输入词典的注册信息"), 220, 100);

    auto makeLabel = [this](const QString& text, QRect rect) {
        auto* label = new QLabel(text, this);
        // Without this the label would guess the format, and a file name or reason that looks like
        // markup could be rendered instead of shown literally.
        label->setTextFormat(Qt::PlainText);
        label->setGeometry(rect);
        return label;
    };
    // A long file name is shortened in its middle to fit the line; the tip has the path.
    const QRect introRect = du.Rect(10, 8, 200, 8);
    const QString introText = QTr("词典“%1”已注册加密，打开它需要注册码。");
    const QFontMetrics metrics(font());
    // The name gets what the sentence leaves over, measured with an empty %1: a 400-pixel line and
    // a 250-pixel sentence leave 150. The measuring uses the dialog's own font, so SetUpDialog
    // must have run first.
    const int room = introRect.width() - metrics.horizontalAdvance(introText.arg(QString()));
    const QString fileName = metrics.elidedText(QFileInfo(FromUtf8(request.inputPath)).fileName(),
                                                Qt::ElideMiddle, room);
    auto* intro = makeLabel(introText.arg(fileName), introRect);
    intro->setObjectName(QStringLiteral("introLabel"));
    intro->setToolTip(FromUtf8(request.inputPath));
    m_pUserIdLabel =
        makeLabel(UserIdKind(request.registerBy) + QStringLiteral(":"), du.Rect(10, 27, 50, 8));
    m_pUserId = new QLineEdit(userId, this);
    m_pUserId->setGeometry(du.Rect(62, 24, 148, 14));
    makeLabel(QTr("注册码:"), du.Rect(10, 45, 50, 8));
    m_pCode = new QLineEdit(FromUtf8(request.headerCode), this);
    m_pCode->setGeometry(du.Rect(62, 42, 148, 14));
    m_pReason = makeLabel(FromUtf8(request.reason), du.Rect(10, 60, 200, 16));
    m_pReason->setObjectName(QStringLiteral("reasonLabel"));
    m_pReason->setWordWrap(true);
    m_pReason->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_pReason->setVisible(!request.reason.empty());

    const auto [ok, cancel] = AddOkCancel(*this, du.Rect(48, 80, 50, 14), du.Rect(122, 80, 50, 14));

    QWidget::setTabOrder(m_pUserId, m_pCode);
    QWidget::setTabOrder(m_pCode, ok);
    QWidget::setTabOrder(ok, cancel);
    (userId.isEmpty() ? m_pUserId : m_pCode)->setFocus();
}

void CRegistrationDlg::accept() {
    // A code is often pasted with spaces or dashes between its digit groups.
    QString code = m_pCode->text();
    // Removed wherever they stand, so "12-34 56" becomes "123456". The user id is only trimmed at
    // its ends and keeps inner spaces and dashes.
    code.remove(QLatin1Char(' ')).remove(QLatin1Char('-')).remove(QLatin1Char('\t'));
    m_answer = Registration{ToUtf8(m_pUserId->text().trimmed()), ToUtf8(code)};
    QDialog::accept();
}

}  // namespace lexivert
