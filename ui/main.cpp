// The window program.
#include "ui/convert_app.h"

int main(int argc, char** argv) {
    lexivert::CConvertApp app(argc, argv);
    return app.InitInstance();
}
