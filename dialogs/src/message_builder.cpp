/*
 * Builds a message dialog form without showing it. BuildMessageForm works out the buttons to show,
 * measures their captions and the wrapped text, and hands these to ComputeMessageLayout. It then
 * creates the icon, title, message memo, button panel and buttons at the rectangles the layout
 * returns, each shifted past the form's border. Caption widths stay in CaptionWidthCache for the
 * whole run, so each button is measured once, with the font of the first form that shows it.
 */
#include "dialogs/message_builder.h"

#include "dialogs/message_layout.h"
#include "dialogs/transparent_memo.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QStyle>

namespace dialogs {

// Indexed by button; a zero entry means that button has not been measured yet.
std::array<int, ButtonCount> CaptionWidthCache{};

namespace {

const QColor FormColor(245, 245, 245);
constexpr int FormOpacity = 245;
constexpr int TitlePointSize = 12;

QSize screenSize() {
    // Without a primary screen, 1024 by 768 is assumed.
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry().size() : QSize(1024, 768);
}

void fillCaptionWidths(const QFontMetrics& metrics, TMsgDlgButtons buttons) {
    for (int i = 0; i < ButtonCount; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (!buttons.contains(i) || CaptionWidthCache[index] != 0)
            continue;
        // The access-key "&" is not drawn, so it does not count.
        const QRect r = metrics.boundingRect(QRect(), Qt::TextSingleLine | Qt::TextShowMnemonic,
                                             ButtonCaptionTexts[index].toString());
        // Eight pixels of room are added beyond the drawn text, so a caption measuring 52 is
        // stored as 60.
        CaptionWidthCache[index] = r.width() + 8;
    }
}

QString captionFor(TMsgDlgType type) {
    // A custom type, or a number past the table, has no title of its own, so the application's
    // name is used.
    if (type == mtCustom || type >= DialogTypeCount)
        return QCoreApplication::applicationName();
    return DialogTitleTexts[type].toString();
}

// The form itself: a nearly opaque, light window in the application's direction.
void styleForm(TMessageForm& form) {
    // 245/255 gives an opacity of about 0.96.
    form.setWindowOpacity(FormOpacity / 255.0);
    QPalette formPalette = form.palette();
    formPalette.setColor(QPalette::Window, FormColor);
    form.setPalette(formPalette);
    form.setAutoFillBackground(true);
    form.setLayoutDirection(QGuiApplication::layoutDirection());
}

// The icon of a dialog type, or null for a type without one. A plain pointer
// into the constant table: the optional copy upset the optimiser's
// uninitialised-value analysis.
const std::optional<QStyle::StandardPixmap>* iconFor(TMsgDlgType type) {
    // Null when the type is past the table or its entry holds no icon.
    return type < DialogTypeCount && DialogIconIds[type] ? &DialogIconIds[type] : nullptr;
}

void addIcon(TMessageForm& form, QStyle::StandardPixmap icon, const QRect& rect) {
    auto* image = new QLabel(&form);
    image->setObjectName(QStringLiteral("Image"));
    // Drawn from the form's style at 32 by 32 pixels.
    image->setPixmap(form.style()->standardIcon(icon, nullptr, &form).pixmap(32, 32));
    image->setGeometry(rect);
}

// The caption again, large and heavy, across the top; the form is dragged by it.
void addTitle(TMessageForm& form, const QString& caption, const QPoint& client,
              const MessageLayout& layout) {
    auto* title = new QLabel(&form);
    QFont titleFont(QStringLiteral("Segoe UI Black"), TitlePointSize);
    titleFont.setWeight(QFont::Black); // a heavy face even where that family is missing
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, Qt::black);
    title->setPalette(titlePalette);
    title->setAutoFillBackground(false);
    title->setText(caption);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The title spans the client width at the layout's title offset and is as tall as one line of
    // its font.
    title->setGeometry(client.x(), client.y() + layout.titleTop, layout.clientSize.width(),
                       QFontMetrics(titleFont).height());
    form.Title = title;
    form.DragWith(title);
}

void addMessage(TMessageForm& form, const QString& text, const QRect& rect, bool scrollBar) {
    auto* memo = new TTransparentMemo(&form);
    memo->setObjectName(QStringLiteral("Message"));
    QFont memoFont = form.font();
    memo->setFont(memoFont);
    QPalette memoPalette = memo->palette();
    memoPalette.setColor(QPalette::Text, Qt::black);
    memoPalette.setColor(QPalette::Window, FormColor);
    memo->setPalette(memoPalette);
    memo->SetText(text);
    // The layout decides once: the bar is either always shown or never shown, not shown on demand.
    memo->setVerticalScrollBarPolicy(scrollBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    memo->setGeometry(rect);
    form.Message = memo;
}

QWidget* addButtonPanel(TMessageForm& form, const QRect& rect) {
    auto* panel = new QWidget(&form);
    panel->setAutoFillBackground(true);
    QPalette panelPalette = panel->palette();
    panelPalette.setColor(QPalette::Window, ColorWithLuminance(FormColor, 200));
    panel->setPalette(panelPalette);
    panel->setGeometry(rect);
    form.ButtonPanel = panel;
    return panel;
}

// One button of the shown set, in its place on the panel.
void addButton(TMessageForm& form, QWidget* panel, int i, const QRect& rect, bool isDefault,
               bool isCancel) {
    const QFont buttonFont(QStringLiteral("Segoe UI"), 10);
    const auto index = static_cast<std::size_t>(i);
    auto* button = new TBitBtn(panel);
    // The name, glyph, caption and modal result all come from the per-button tables, by the
    // button's index.
    button->setObjectName(ButtonComponentNames[index].toString());
    button->SetKind(ButtonGlyphKinds[index]);
    // A button whose kind brings no picture still gets one of the same set.
    if (ButtonGlyphKinds[index] == bkCustom)
        button->setIcon(QIcon(ButtonGlyphResource(static_cast<TMsgDlgBtn>(i))));
    button->setText(ButtonCaptionTexts[index].toString());
    button->setFont(buttonFont);
    button->SetModalResult(ButtonResults[index]);
    // The default button also starts with the keyboard focus.
    if (isDefault) {
        button->setDefault(true);
        button->setFocus(Qt::OtherFocusReason);
    }
    if (isCancel)
        button->SetCancel(true);
    button->setGeometry(rect);
    // Only the Help button is wired to open the help topic stored on the form.
    if (i == mbHelp)
        QObject::connect(button, &QAbstractButton::clicked, &form, &TMessageForm::ShowHelpTopic);
}

} // namespace

std::unique_ptr<TMessageForm> BuildMessageForm(const QString& Msg, TMsgDlgType DlgType,
                                               TMsgDlgButtons Buttons, TMsgDlgBtn DefaultButton) {
    // Only these buttons are measured, laid out and created below.
    const TMsgDlgButtons shown = EffectiveButtons(DlgType, Buttons);

    std::unique_ptr<TMessageForm> form = TMessageForm::CreateNew(nullptr, 0);
    form->DlgType = DlgType;
    styleForm(*form);

    const QFontMetrics metrics(form->font());
    fillCaptionWidths(metrics, shown);
    const QSize screen = screenSize();
    const std::optional<QStyle::StandardPixmap>* icon = iconFor(DlgType);

    MessageLayoutInput input;
    input.averageCharSize = MeasureAverageCharSize(metrics);
    // Entries of buttons not shown may still be zero.
    input.captionWidths = CaptionWidthCache;
    input.buttons = shown;
    // Wrapped as the memo will wrap it, so the text never needs more than half the screen.
    input.textSize = MeasureMemoText(form->font(), Msg, screen.width() / 2);
    input.screenSize = screen;
    // There is one border on each side, so the frame is twice BorderWidth both across and down.
    input.frameSize = QSize(2 * TMessageForm::BorderWidth, 2 * TMessageForm::BorderWidth);
    input.hasIcon = icon != nullptr;
    input.titleFontPointSize = TitlePointSize;
    const MessageLayout layout = ComputeMessageLayout(input);

    // Child positions below are client coordinates, shifted past the border.
    const QPoint client(TMessageForm::BorderWidth, TMessageForm::BorderWidth);
    const QString caption = captionFor(DlgType);
    form->setWindowTitle(caption);
    if (icon)
        addIcon(*form, **icon, layout.iconRect.translated(client));
    addTitle(*form, caption, client, layout);
    addMessage(*form, Msg, layout.memoRect.translated(client), layout.needsScrollBar);
    // Fixed to the client area plus the frame, so the form cannot be resized.
    form->setFixedSize(layout.clientSize + input.frameSize);
    // ShowMessageForm may place the form again from its X and Y.
    form->move(layout.position);

    const TMsgDlgBtn cancelButton = CancelButtonFor(shown);
    const TMsgDlgBtn defaultButton = ResolveDefaultButton(shown, DefaultButton);
    QWidget* panel = addButtonPanel(*form, layout.panelRect.translated(client));
    // layout.buttonRects holds one rectangle per shown button in ascending button order, so
    // shownIndex walks it in step with the shown buttons.
    qsizetype shownIndex = 0;
    for (int i = 0; i < ButtonCount; ++i)
        if (shown.contains(i))
            addButton(*form, panel, i, layout.buttonRects.at(shownIndex++), i == defaultButton,
                      i == cancelButton);

    form->EnableKeyPreview();
    return form;
}

std::unique_ptr<TMessageForm> BuildMessageForm(const QString& Msg, TMsgDlgType DlgType,
                                               TMsgDlgButtons Buttons) {
    // The default is first chosen from the requested buttons, then resolved against the shown set
    // by the full overload.
    return BuildMessageForm(Msg, DlgType, Buttons, RequestedDefaultButton(Buttons));
}

} // namespace dialogs
