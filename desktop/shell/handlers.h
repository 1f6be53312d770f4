#pragma once
// The handlers of the route table, by the module that owns each.

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

// service
void servePage(App&, Request&, Reply&);
void serveStatus(App&, Request&, Reply&);
// startup
void quit(App&, Request&, Reply&);
// preferences
void getPreferences(App&, Request&, Reply&);
void setPreferences(App&, Request&, Reply&);
// window
void windowAction(App&, Request&, Reply&);
// apikey
void setConnection(App&, Request&, Reply&);
void removeKey(App&, Request&, Reply&);
void listModels(App&, Request&, Reply&);
void openAITest(App&, Request&, Reply&);
// answers
void chat(App&, Request&, Reply&);
void streamChat(App&, Request&, Reply&);
// tool_exec
void actionHistory(App&, Request&, Reply&);
// workspace
void getWorkspace(App&, Request&, Reply&);
void putWorkspace(App&, Request&, Reply&);
// voice
void transcribe(App&, Request&, Reply&);
// task_store and task_runner
void listTasks(App&, Request&, Reply&);
void createTask(App&, Request&, Reply&);
void editTask(App&, Request&, Reply&);
void deleteTask(App&, Request&, Reply&);
void runTask(App&, Request&, Reply&);
void cancelTask(App&, Request&, Reply&);
// updates
void updateState(App&, Request&, Reply&);
void checkUpdates(App&, Request&, Reply&);
void installUpdate(App&, Request&, Reply&);
// worker_launch and worker_status
void launchClips(App&, Request&, Reply&);
void setupClips(App&, Request&, Reply&);
void restartClips(App&, Request&, Reply&);
void clipsStatus(App&, Request&, Reply&);
// links
void openLink(App&, Request&, Reply&);

// Answers a route whose feature is not part of this build yet.
void notBuilt(Reply&);

}  // namespace kelo
