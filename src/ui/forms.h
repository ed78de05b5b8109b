#pragma once
// The generated layouts of the main window and the link-start dialog.
// Code outside this folder includes this header rather than the generated
// ones: the build looks for a form next to any file that names a generated
// header, and the forms live here.

#include "ui_initcomm.h"
#include "ui_mainform.h"
