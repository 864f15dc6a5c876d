#include "colly_service/step_client.hpp"

#include <utility>

#include "colly_service/pages.hpp"

namespace colly_service {

using platform::crawl::Politeness;
using platform::crawl::Reply;
using platform::crawl::Request;

StepClient::StepClient(std::unique_ptr<platform::crawl::Client> client,
                       std::string request_prefix)
    : client_(std::move(client)) {
  client_->OnRequest(
      [this, prefix = std::move(request_prefix)](Request& request) {
        current_->step->lines.Print(prefix + request.url);
      });
  client_->OnReply([this](const Reply& reply) {
    current_->answer.status = reply.status;
    current_->replied = true;
    (*current_->read)(reply.body, *current_->step);
  });
  client_->OnError([this](const Reply& reply, const platform::Error& err) {
    current_->answer = {reply.status, reply.headers.Get("Retry-After")};
    current_->step->lines.Log(RequestFailureLine(reply, err));
  });
}

void StepClient::Visit(const std::string& url, Politeness& politeness,
                       const ReplyReader& read, CrawlStep& step) {
  Current current{&step, &read, {}, false};
  politeness.Send(url, [&] { return Try(url, current); });
  // No reply reached the reader: the request failed (its line says so),
  // or the body could not be read as text.
  if (!current.replied) step.unread = true;
}

Politeness::Answer StepClient::Try(const std::string& url, Current& current) {
  // A second try stands for the first: the first one's lines go.
  current.step->lines.Discard();
  current.step->detail.reset();
  current.step->unread = false;
  current.answer = {};
  current.replied = false;
  current_ = &current;
  // The hooks only run inside the visit, whatever it throws.
  struct Done {
    Current*& current;
    ~Done() { current = nullptr; }
  } done{current_};
  // Failures have been recorded by the hooks.
  (void)client_->Visit(url);
  return current.answer;
}

}  // namespace colly_service
