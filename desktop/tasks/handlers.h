#pragma once
// The task routes: the list, saving and deleting tasks, and starting and
// stopping a run.

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

void listTasks(App&, http::Request&, http::Reply&);
void createTask(App&, http::Request&, http::Reply&);
void editTask(App&, http::Request&, http::Reply&);
void deleteTask(App&, http::Request&, http::Reply&);
void runTask(App&, http::Request&, http::Reply&);
void cancelTask(App&, http::Request&, http::Reply&);

}  // namespace kelo
