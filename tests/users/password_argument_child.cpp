// Started by password_argument_test: takes the password off its command line as the program
// does, reports what it kept, and waits until its standard input closes.
#include "users/user_session.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    TakePasswordArgument(argc, argv);
    QCoreApplication app(argc, argv);
    std::printf("%s\n%s\n", HandedPassword().toUtf8().constData(),
                QCoreApplication::arguments().join(u' ').toUtf8().constData());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
