#pragma once
// The built-in widgets. Each is an Element kind that layouts name by tag;
// CreateElement (element.h, made in widgets.cpp) maps the tags to them.
#include "platform/ui/widgets_button.h"
#include "platform/ui/widgets_edit.h"
#include "platform/ui/widgets_image.h"
#include "platform/ui/widgets_list.h"
#include "platform/ui/widgets_range.h"
#include "platform/ui/widgets_richtext.h"
#include "platform/ui/widgets_tab.h"
