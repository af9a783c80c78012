// The floor for the start-up benchmark: the least a Qt Widgets program of the
// same window size pays to put a window on screen. With --label it also shows
// one line of Latin and Chinese text, because an empty window never starts
// fontconfig nor loads a font, which any window with text must do.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.setFixedSize(980, 500);
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0) {
        auto* label = new QLabel(QStringLiteral("pixiv搜索【Tag+Page】"), &window);
        label->move(20, 20);
    }
    window.show();
    return app.exec();
}
