// The page's entry: the shell first, then each view in the order it joins
// the shell. A view registers its parts with the shell when it loads, and
// the shell starts once the document is parsed.
import "./app.js";
import "./dialogs.js";
import "./find-dialog.js";
import "./chat.js";
import "./projects.js";
import "./studio-frame.js";
import "./voice.js";
import "./tasks.js";
import "./settings.js";
