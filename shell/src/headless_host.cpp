/*
 * Hosts requests on standard streams. The constructor starts a detached writer thread that drains
 * a channel of lines, writing and flushing each one and then raising a done counter. write_line
 * raises the queued counter and sends under the same mutex, so flush can wait until done reaches
 * the count it saw. run reads requests on the caller's thread, and every reply, whenever and
 * wherever delivered, becomes one answer line carrying the request's id.
 */
#include "zarvi/shell/headless_host.hpp"

namespace zarvi::shell {

HeadlessHost::HeadlessHost(std::FILE* out) {
    auto [sender, receiver] = base::make_channel<std::string>();
    lines_.emplace(std::move(sender));
    auto pending = std::make_shared<base::Receiver<std::string>>(std::move(receiver));
    // The thread captures shared pointers to the receiver and the counters rather than this.
    base::spawn_thread("headless-out", [pending, out, output = output_] {
        while (auto line = pending->recv()) {
            std::fwrite(line->data(), 1, line->size(), out);
            std::fflush(out);
            // Done is counted only after the write and flush, so a flush returns once the bytes
            // have been handed to out.
            std::lock_guard lock(output->mutex);
            ++output->done;
            output->written.notify_all();
        }
    }).detach();
}

void HeadlessHost::write_line(std::string line) const {
    line += '\n';
    std::lock_guard lock(output_->mutex);  // queued in the order counted
    ++output_->queued;
    lines_->send(std::move(line));
}

void HeadlessHost::flush() const {
    std::unique_lock lock(output_->mutex);
    // The target is fixed at call time; lines queued later are not waited for.
    const std::uint64_t target = output_->queued;
    output_->written.wait(lock, [&] { return output_->done >= target; });
}

void HeadlessHost::emit(std::string_view event, std::string_view payload_json) const {
    write_line("{\"event\":" + to_json_text(Json(std::string(event))) + ",\"payload\":" + std::string(payload_json) +
               "}");
}

void HeadlessHost::spawn(std::function<void()> task) const { async_pool_.spawn(std::move(task)); }

void HeadlessHost::spawn_blocking(std::function<void()> task) const { blocking_pool_.spawn(std::move(task)); }

void HeadlessHost::answer(const Json& id, const Reply::Answer& answer) const {
    // The id is echoed as given, null when the request had none.
    const std::string head = "{\"id\":" + to_json_text(id);
    if (answer)
        write_line(head + ",\"ok\":" + *answer + "}");
    else
        write_line(head + ",\"error\":" + to_json_text(Json(answer.error())) + "}");
}

void HeadlessHost::run(std::istream& in, const InvokeHandler& handler) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // With exceptions off, bad text parses to a discarded value, which is not an object and so
        // takes the malformed branch.
        const Json request = Json::parse(line, nullptr, false);
        // The id is read before the command is checked, so even a malformed request's error line
        // carries it.
        const Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            answer(id,
                   std::unexpected("malformed request: expected {\"id\": ..., \"cmd\": \"name\", \"args\": {...}}"));
            continue;
        }
        // Args are passed as given; a non-object makes find_arg report every key absent.
        Json args = request.contains("args") ? request["args"] : Json::object();
        dispatch(handler, *this,
                 Invocation{request["cmd"].get<std::string>(), std::move(args),
                            Reply([this, id](Reply::Answer a) { answer(id, a); })});
    }
}

}  // namespace zarvi::shell
