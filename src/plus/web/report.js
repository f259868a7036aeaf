// The print report: "Report…" in the Export menu asks for the paper size and
// downloads the PDF of the report on screen, named like the other exports.
import { register } from '../plugins.js';
import { modal } from '../widgets.js';

const PAPERS = [
  { key: 'a4', label: 'A4' },
  { key: 'letter', label: 'Letter' },
];

async function openReport(app) {
  const { h } = app;
  const paper = await modal('report', (close, dlg) => {
    dlg.setAttribute('aria-labelledby', 'report-title');
    const choices = PAPERS.map((p, i) => h('label', { class: 'report-paper' },
      h('input', { type: 'radio', name: 'report-paper', 'data-paper': p.key, checked: i === 0 }), ' ', p.label));
    const go = h('button', {
      type: 'button', class: 'btn primary', id: 'report-download',
      onclick: () => {
        const picked = dlg.querySelector('input[name="report-paper"]:checked');
        close(picked ? picked.dataset.paper : 'a4');
      },
    }, 'Download PDF');
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => close(false) }, 'Cancel');
    dlg.replaceChildren(
      h('h2', { id: 'report-title', class: 'dialog-title' }, 'A report for managers and audits'),
      h('p', { class: 'dialog-text' }, 'A PDF: summary, risks, capacity and compliance.'),
      h('fieldset', { class: 'report-papers' }, h('legend', null, 'Paper size'), ...choices),
      h('div', { class: 'dialog-actions' }, cancel, go));
    return go;
  });
  if (!paper) return;
  try {
    await app.busy('Writing the report…', () => app.download('/api/plus/report/pdf?paper=' + encodeURIComponent(paper)));
  } catch (err) {
    app.handleError(err);
  }
}

register({
  actions: (app) => [
    { key: 'report', place: 'export', icon: 'report', label: 'Report…', sub: 'Print-ready summary for managers and audits', run: () => openReport(app) },
  ],
});
