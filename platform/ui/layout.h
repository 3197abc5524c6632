#pragma once
// Layout files: XML read with expat.
//   <layout>
//     <style name="RSTextNode" textcolor="#FF333333" fontsize="13"/>
//     <window id="LoginWnd" size="380,300" title="@YloVideo_TitleText"> ... </window>
//     <frame id="ContactNodeCtrlFrame" ...> ... </frame>
//   </layout>
// A top-level element with an id is a layout entry ("file|id"). Tags are
// element kinds (frame, text, richtext, image, button, check, radio,
// radiogroup, combo, edit, progress, slider, tabctrl, tabbutton, listview,
// window); <object class="..."> and unknown tags go to the custom-object
// factory. Every attribute reaches the element as text in a data object.
#include <string>

#include "platform/ui/element.h"

namespace ui {

// "platformlyml:Camvale.xml|LoginWnd" (or "Camvale.xml|LoginWnd").
bool SplitLayoutRef(const std::string& ref, std::string& file, std::string& id);
// Builds the entry; a window entry gives a Window. Null when the file or the
// entry is missing. parent (may be null) receives the element as a child
// unless the element is a window, which gets it as its owner's content root.
Ref<Element> CreateFromLayout(const std::string& ref, Element* parent = nullptr);
// Applies the entry's attributes and children to an element that exists.
bool InitFromLayout(const std::string& ref, Element* element);
// Loads a layout file (for its styles) without building anything.
bool LoadLayoutFile(const std::string& fileRef);
// A named style of any loaded layout file.
const Data* FindStyle(const std::string& name);
// Names of the entries of a loaded layout file.
std::vector<std::string> LayoutEntries(const std::string& fileRef);
// Drops the parsed files (tests).
void ClearLayoutCache();

}  // namespace ui
