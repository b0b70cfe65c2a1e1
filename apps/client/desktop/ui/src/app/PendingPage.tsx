// The frame's stand-in for a page whose own interface is not part of this
// build yet: it names the page so the route table and the frame can be used.

export function PendingPage({ title }: { title: string }) {
  return (
    <section aria-label={title} className="flex min-h-[calc(100vh-3.5rem)] flex-col items-center justify-center gap-2 px-6">
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
      <p className="text-sm text-muted-foreground">This page is not available in this version yet.</p>
    </section>
  );
}
