#pragma once

#include "ui/mainwindow/mainwindow.h"
#include "ui_mainwindow.h"

class MainWindowPrivate {
public:
    MainWindow::Services services;
    Ui::MainWindow ui;
    bool exitConfirmed = false;
};
