// A stand-in for the desktop program's side of an editor: shows one top-level window, prints its X11
// id on a line of its own and runs until it is killed.
#include <QApplication>
#include <QWidget>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget owner;
    owner.setWindowTitle(QStringLiteral("editor owner"));
    owner.resize(240, 160);
    owner.show();
    std::printf("%llu\n", static_cast<unsigned long long>(owner.winId()));
    std::fflush(stdout);
    return application.exec();
}
