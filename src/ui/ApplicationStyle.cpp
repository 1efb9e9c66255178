/*
 * Gives the application a proxy style that forwards every standard-icon request to the platform
 * style, except the horizontal and vertical toolbar extension buttons, whose icons it paints
 * itself from the base style's right and down arrow primitives.
 */
#include "ApplicationStyle.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleOption>

namespace {

class DrawnArrowsStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap Which, const QStyleOption* Option, const QWidget* Widget) const override
    {
        if (Which == SP_ToolBarHorizontalExtensionButton)
            return arrow(PE_IndicatorArrowRight);
        if (Which == SP_ToolBarVerticalExtensionButton)
            return arrow(PE_IndicatorArrowDown);
        return QProxyStyle::standardIcon(Which, Option, Widget);
    }

private:
    QIcon arrow(PrimitiveElement Element) const
    {
        QPixmap pixmap(16, 16);
        // Filled transparent first so that only the arrow's strokes show; a new QPixmap's pixels
        // are undefined.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QStyleOption option;
        option.rect = pixmap.rect();
        option.palette = QApplication::palette();
        option.state = State_Enabled;
        baseStyle()->drawPrimitive(Element, &option, &painter);
        painter.end();
        return QIcon(pixmap);
    }
};

} // namespace

void InstallApplicationStyle(QApplication& App)
{
    App.setStyle(new DrawnArrowsStyle());
}
