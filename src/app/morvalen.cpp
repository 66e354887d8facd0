// morvalen: the server with its operator window (Qt 6 Widgets).
#include "ui/MorvalenApp.h"

int main(int argc, char** argv) {
    ui::CMorvalenApp app;
    return app.Run(argc, argv);
}
