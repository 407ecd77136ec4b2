/*
 * Reads and sets the Wayland selection over a connection of its own to the compositor. connect()
 * makes two blocking round trips; from then on a socket notifier drives dispatch(), whose
 * listeners keep the current offer and the sources this program owns. Contents travel through
 * non-blocking pipes: receive() gathers a Batch of them for one callback, and a send event starts
 * a Sending that writes as the reader takes the bytes. Losing the connection is final: lose()
 * marks it and answers the waiting batches with nullopt. The transfers need a running Qt event
 * loop.
 */
#include "data_control.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <list>
#include <unistd.h>

namespace quillory::plugins {

namespace {

// A pipe's end that is read or written as it becomes ready. The notifier goes with a later turn
// of the event loop, since the end may be closed from within its own signal.
struct PipeEnd
{
    int fd = -1;
    QSocketNotifier *notifier = nullptr;

    // The notifier is switched off before the descriptor is closed, since the number may be given
    // to another file at once. A second call does nothing.
    void close()
    {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// One receive(): a transfer for each type, and the bytes read so far.
struct Batch
{
    struct Transfer
    {
        QString type;
        PipeEnd end;
        QByteArray bytes;
    };
    // A list, because the notifiers' handlers keep pointers to its elements.
    std::list<Transfer> transfers;
    // Transfers not yet finished; the batch is answered when finishTransfer brings this to 0.
    int open = 0;
    DataControl::Received received;
    // Emptied before it is called, so it runs at most once.
    std::function<void(std::optional<DataControl::Received>)> done;

    void closeAll()
    {
        for (Transfer &transfer : transfers)
            transfer.end.close();
        open = 0;
    }
};

// What this program offers while it owns the selection.
struct Source
{
    zwlr_data_control_source_v1 *proxy = nullptr;
    QList<std::pair<QString, QByteArray>> formats;
};

// One answer to a send event: the bytes written to the pipe as it takes them.
struct Sending
{
    PipeEnd end;
    QByteArray bytes;
    qsizetype written = 0;
};

struct Offer
{
    zwlr_data_control_offer_v1 *proxy = nullptr;
    QStringList types;
};

// A write to a pipe whose reader has gone would end the program with SIGPIPE; it fails with
// EPIPE instead while the signal is ignored around it.
ssize_t writeIgnoringSigpipe(int fd, const char *data, size_t size)
{
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    const ssize_t n = ::write(fd, data, size);
    // Restoring the handler may change errno, which the caller needs to tell a full pipe from a
    // closed one.
    const int saved = errno;
    sigaction(SIGPIPE, &previous, nullptr);
    errno = saved;
    return n;
}

} // namespace

// The connection's state. Listeners and notifiers hold its address, so it stays one heap object
// from connect() to its destructor.
struct DataControl::Private
{
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    zwlr_data_control_manager_v1 *manager = nullptr;
    zwlr_data_control_device_v1 *device = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    bool lost = false;

    // Offers introduced and not yet made the selection, and the selection's own.
    std::list<Offer> offers;
    // Points into offers, or is null when nothing is selected; a list keeps the address valid
    // while other offers come and go.
    Offer *selection = nullptr;

    std::list<std::shared_ptr<Batch>> batches;
    // May hold a replaced source beside the new one, until the cancelled event for the old one
    // arrives.
    std::list<Source> sources;
    std::list<std::shared_ptr<Sending>> sendings;
    std::function<void()> changed;

    ~Private();
    void dispatch();
    void flush();
    void lose();
    void abandonBatches();
    void readTransfer(const std::shared_ptr<Batch> &batch, Batch::Transfer &transfer);
    void finishTransfer(const std::shared_ptr<Batch> &batch, Batch::Transfer &transfer);
    void writeSending(const std::shared_ptr<Sending> &sending);
    void endSending(const std::shared_ptr<Sending> &sending);

    static const wl_registry_listener registryListener;
    static const zwlr_data_control_device_v1_listener deviceListener;
    static const zwlr_data_control_offer_v1_listener offerListener;
    static const zwlr_data_control_source_v1_listener sourceListener;
};

const wl_registry_listener DataControl::Private::registryListener = {
    [](void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
        auto *d = static_cast<Private *>(data);
        // Version 1 of both is all this client uses; a later version's extra events would be
        // messages it cannot read.
        if (qstrcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !d->manager)
            d->manager = static_cast<zwlr_data_control_manager_v1 *>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        else if (qstrcmp(interface, wl_seat_interface.name) == 0 && !d->seat)
            d->seat =
                static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    },
    [](void *, wl_registry *, uint32_t) {},
};

const zwlr_data_control_offer_v1_listener DataControl::Private::offerListener = {
    [](void *data, zwlr_data_control_offer_v1 *, const char *type) {
        static_cast<Offer *>(data)->types << QString::fromUtf8(type);
    },
};

const zwlr_data_control_device_v1_listener DataControl::Private::deviceListener = {
    // data_offer
    [](void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *proxy) {
        auto *d = static_cast<Private *>(data);
        // The types arrive in later events, so the listener is attached now, with the list element
        // as its data.
        Offer &offer = d->offers.emplace_back();
        offer.proxy = proxy;
        zwlr_data_control_offer_v1_add_listener(proxy, &offerListener, &offer);
    },
    // selection
    [](void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *proxy) {
        auto *d = static_cast<Private *>(data);
        // The new selection's offer stays; every other one is done with.
        d->selection = nullptr;
        // With A the old selection and B just introduced, an event naming B destroys A and keeps
        // B; a null proxy means an empty selection and destroys both.
        for (auto it = d->offers.begin(); it != d->offers.end();) {
            if (proxy && it->proxy == proxy) {
                d->selection = &*it;
                ++it;
            } else {
                zwlr_data_control_offer_v1_destroy(it->proxy);
                it = d->offers.erase(it);
            }
        }
        // Old transfers are given up only after the new selection is set, so a callback that reads
        // again at once gets the new one.
        d->abandonBatches();
        if (d->changed)
            d->changed();
    },
    // finished: the seat is gone
    [](void *data, zwlr_data_control_device_v1 *) { static_cast<Private *>(data)->lose(); },
};

const zwlr_data_control_source_v1_listener DataControl::Private::sourceListener = {
    // send
    [](void *data, zwlr_data_control_source_v1 *proxy, const char *type, int32_t fd) {
        auto *d = static_cast<Private *>(data);
        auto sending = std::make_shared<Sending>();
        sending->end.fd = fd;
        // A type that was not offered leaves the bytes empty, and the reader then meets the end of
        // the data at once.
        for (const Source &source : d->sources)
            if (source.proxy == proxy)
                for (const auto &[offered, bytes] : source.formats)
                    if (offered == QLatin1String(type))
                        sending->bytes = bytes;
        // A blocking write would stop the event loop until the reader caught up. The descriptor's
        // other flags are kept.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        d->sendings.push_back(sending);
        d->writeSending(sending);
    },
    // cancelled: another program took the selection
    [](void *data, zwlr_data_control_source_v1 *proxy) {
        auto *d = static_cast<Private *>(data);
        zwlr_data_control_source_v1_destroy(proxy);
        d->sources.remove_if([proxy](const Source &source) { return source.proxy == proxy; });
    },
};

// Waiting callbacks are dropped uncalled. The display goes last, since the proxies and the
// notifier's descriptor belong to it.
DataControl::Private::~Private()
{
    for (const auto &batch : batches)
        batch->closeAll();
    for (const auto &sending : sendings)
        sending->end.close();
    notifier.reset();
    for (const Offer &offer : offers)
        zwlr_data_control_offer_v1_destroy(offer.proxy);
    for (const Source &source : sources)
        zwlr_data_control_source_v1_destroy(source.proxy);
    if (device)
        zwlr_data_control_device_v1_destroy(device);
    if (manager)
        zwlr_data_control_manager_v1_destroy(manager);
    if (seat)
        wl_seat_destroy(seat);
    if (registry)
        wl_registry_destroy(registry);
    if (display)
        wl_display_disconnect(display);
}

void DataControl::Private::dispatch()
{
    // The socket has something: wl_display_dispatch reads it without waiting.
    if (wl_display_dispatch(display) < 0)
        return lose();
    flush();
}

void DataControl::Private::flush()
{
    // EAGAIN means the socket is full; the rest stays queued for a later flush.
    if (!lost && wl_display_flush(display) < 0 && errno != EAGAIN)
        lose();
}

void DataControl::Private::lose()
{
    if (lost)
        return;
    // Set before the callbacks run, so that one which checks usable() does not start again on a
    // dead connection. The proxies stay until the destructor, as this may run inside one of their
    // events.
    lost = true;
    if (notifier)
        notifier->setEnabled(false);
    abandonBatches();
}

void DataControl::Private::abandonBatches()
{
    // A callback may start a new receive at once: it goes to a list of its own.
    const auto abandoned = std::move(batches);
    batches.clear();
    for (const auto &batch : abandoned) {
        batch->closeAll();
        if (batch->done)
            std::exchange(batch->done, {})(std::nullopt);
    }
}

// Reads what the pipe holds for now; the notifier calls again when more comes. A type counts only
// once its end is seen: one whose read fails is missing from the result, while one that sent no
// bytes is present and empty.
void DataControl::Private::readTransfer(const std::shared_ptr<Batch> &batch,
                                        Batch::Transfer &transfer)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(transfer.end.fd, buffer, sizeof buffer);
        if (n > 0) {
            transfer.bytes.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end of the data (0), or a failed read: the type is left out.
        if (n == 0)
            batch->received.insert(transfer.type, transfer.bytes);
        return finishTransfer(batch, transfer);
    }
}

void DataControl::Private::finishTransfer(const std::shared_ptr<Batch> &batch,
                                          Batch::Transfer &transfer)
{
    transfer.end.close();
    // With two types open starts at 2: the first to end leaves 1 and returns, the second leaves 0
    // and answers for both.
    if (--batch->open > 0)
        return;
    // Removed before the callback, which may start a receive of its own; the caller's shared_ptr
    // keeps the batch alive.
    batches.remove(batch);
    if (batch->done)
        std::exchange(batch->done, {})(std::move(batch->received));
}

// Writes as much as the pipe takes. If it takes 65536 of 100000 bytes, written becomes 65536 and
// the next call goes on with the remaining 34464. With no bytes the loop is skipped and the pipe
// just closed.
void DataControl::Private::writeSending(const std::shared_ptr<Sending> &sending)
{
    while (sending->written < sending->bytes.size()) {
        const ssize_t n =
            writeIgnoringSigpipe(sending->end.fd, sending->bytes.constData() + sending->written,
                                 size_t(sending->bytes.size() - sending->written));
        if (n > 0) {
            sending->written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Made when the pipe is first full and kept for later turns; bytes that fit at once
            // need no notifier.
            if (!sending->end.notifier) {
                sending->end.notifier =
                    new QSocketNotifier(sending->end.fd, QSocketNotifier::Write);
                QObject::connect(sending->end.notifier, &QSocketNotifier::activated,
                                 [this, weak = std::weak_ptr(sending)] {
                                     if (const auto s = weak.lock())
                                         writeSending(s);
                                 });
            }
            return;
        }
        break; // the reader has gone
    }
    endSending(sending);
}

void DataControl::Private::endSending(const std::shared_ptr<Sending> &sending)
{
    sending->end.close();
    sendings.remove(sending);
}

DataControl::DataControl(std::unique_ptr<Private> p)
    : d(std::move(p))
{}

DataControl::~DataControl() = default;

std::unique_ptr<DataControl> DataControl::connect()
{
    auto d = std::make_unique<Private>();
    d->display = wl_display_connect(nullptr);
    if (!d->display)
        return {};
    d->registry = wl_display_get_registry(d->display);
    wl_registry_add_listener(d->registry, &Private::registryListener, d.get());
    // The first round trip brings the globals; a compositor without the manager or a seat ends
    // here, and Private's destructor frees what was made so far.
    if (wl_display_roundtrip(d->display) < 0 || !d->manager || !d->seat)
        return {};
    d->device = zwlr_data_control_manager_v1_get_data_device(d->manager, d->seat);
    zwlr_data_control_device_v1_add_listener(d->device, &Private::deviceListener, d.get());
    // The device's first selection event comes with this round trip.
    if (wl_display_roundtrip(d->display) < 0 || d->lost)
        return {};
    d->notifier =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(d->display), QSocketNotifier::Read);
    Private *p = d.get();
    QObject::connect(d->notifier.get(), &QSocketNotifier::activated, [p] { p->dispatch(); });
    return std::unique_ptr<DataControl>(new DataControl(std::move(d)));
}

// The selection already there is not reported; an empty function stops the reports.
void DataControl::onSelectionChanged(std::function<void()> changed)
{
    d->changed = std::move(changed);
}

bool DataControl::usable() const
{
    return !d->lost;
}

QStringList DataControl::mimeTypes() const
{
    return d->selection ? d->selection->types : QStringList();
}

// The callback may run before this returns: with nullopt when the connection is lost, also by the
// flush at the end, or with an empty result when none of the types could be asked for. Otherwise
// it runs later, from the event loop.
void DataControl::receive(const QStringList &types,
                          std::function<void(std::optional<Received>)> done)
{
    if (d->lost)
        return done(std::nullopt);
    auto batch = std::make_shared<Batch>();
    batch->done = std::move(done);
    for (const QString &type : types) {
        if (!d->selection || !d->selection->types.contains(type))
            continue;
        // The source writes to fds[1] and this side reads fds[0]. The write end must not stay open
        // here, or read() would never report the end of the data.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            continue;
        // readTransfer loops until EAGAIN, which a blocking end would never give.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        zwlr_data_control_offer_v1_receive(d->selection->proxy, type.toUtf8().constData(), fds[1]);
        // The request carries a copy of the write end; the source has it now.
        ::close(fds[1]);
        Batch::Transfer &transfer = batch->transfers.emplace_back();
        transfer.type = type;
        transfer.end.fd = fds[0];
        ++batch->open;
    }
    if (batch->open == 0)
        return std::exchange(batch->done, {})(Received());
    d->batches.push_back(batch);
    for (Batch::Transfer &transfer : batch->transfers) {
        transfer.end.notifier = new QSocketNotifier(transfer.end.fd, QSocketNotifier::Read);
        Private *p = d.get();
        // The batch may be gone, or this end closed, when the signal arrives. The batch is locked
        // first because the transfer lives inside it.
        QObject::connect(transfer.end.notifier, &QSocketNotifier::activated,
                         [p, weak = std::weak_ptr(batch), t = &transfer] {
                             if (const auto b = weak.lock(); b && t->end.fd >= 0)
                                 p->readTransfer(b, *t);
                         });
    }
    // Until the requests leave the client's buffer no source starts to write.
    d->flush();
}

// mimeTypes() does not change here, but when the compositor's selection event is dispatched.
bool DataControl::setSelection(const QList<std::pair<QString, QByteArray>> &formats)
{
    if (d->lost)
        return false;
    Source &source = d->sources.emplace_back();
    source.proxy = zwlr_data_control_manager_v1_create_data_source(d->manager);
    source.formats = formats;
    zwlr_data_control_source_v1_add_listener(source.proxy, &Private::sourceListener, d.get());
    for (const auto &format : formats)
        zwlr_data_control_source_v1_offer(source.proxy, format.first.toUtf8().constData());
    zwlr_data_control_device_v1_set_selection(d->device, source.proxy);
    d->flush();
    // False when the flush lost the connection; the source then stays listed until the destructor
    // frees it.
    return !d->lost;
}

} // namespace quillory::plugins
